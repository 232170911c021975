// What a program sees of the guest, with the kernel as the reference: each
// case runs one command twice over private copies of a guest root made from
// Debian packages (scripts/guest-root; BRISEL_GUEST_ROOT names it), once in a
// mount namespace of its own (bwrap --bind COPY / ...) and once through
// brisel and the layer loader with the loader's translation switched on, and
// compares standard output, standard error and the exit status.
//
// The cases (suite GuestKernelProcess, CTest label "guest") pass only once the
// loader keeps the program inside the guest view; until then scripts/test-all
// runs them in a step of their own (`scripts/test-all guest`). The harness
// itself is checked by GuestKernelHarnessProcess (label "process", part of every
// run): bwrap against bwrap must agree on every case, and a deliberately wrong
// subject must be reported with both outputs.
//
// GuestOptionsProcess runs the guest's programs over the same root with the
// options that act on the running program (-k, -i, -l, -H, -L), where no
// kernel run can be the reference: each case names what must be printed.
//
// Each run gets its own copy of the guest root, so no case sees what another
// case or the other run wrote. The copies, the layer directory and every host
// file a case makes are in private temporary directories; names a case writes
// through the guest view carry a test-unique prefix and are looked for on the
// host afterwards.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "layer/layer_support.h"
#include "support/app_policy.h"
#include "support/support.h"

using testing_support::exists;
using testing_support::LayerDirectory;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using layer_testing::LOADER;

const std::string BWRAP = "/usr/bin/bwrap";
const std::string ENV = "/usr/bin/env";
const std::string CP = "/bin/cp";
const std::string CC = "/usr/bin/cc";

/// The environment both runs give the program (besides what the launcher
/// adds for itself and the loader).
const std::vector<std::string> PROGRAM_ENVIRONMENT = {
	"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
	"HOME=/root",
	"LC_ALL=C",
};

/// What brisel's run needs in its environment to translate: nothing, the
/// translation is its default (BRISEL_NO_TRANSLATE=1 would turn it off).
std::vector<std::string> translation_switch()
{
	return {};
}

/// The Debian architecture of the machine this test binary runs on, as
/// scripts/guest-root writes it into /GUEST_MARKER.
constexpr const char *THIS_ARCHITECTURE =
#if defined(__x86_64__)
	"amd64";
#elif defined(__aarch64__)
	"arm64";
#elif defined(__arm__)
	"armhf";
#elif defined(__i386__)
	"i386";
#else
	"unknown";
#endif

/// The guest root the cases copy, or the reason they cannot run.
std::optional<std::string> guest_root(std::string *why)
{
	const char *root = getenv("BRISEL_GUEST_ROOT");
	if (root == nullptr || *root == '\0') {
		*why = "BRISEL_GUEST_ROOT is not set: build a guest root with scripts/guest-root DIR and "
			   "name it there "
			   "(scripts/test-all does)";
		return std::nullopt;
	}
	const std::string marker = read_file(std::string(root) + "/GUEST_MARKER");
	if (marker.empty()) {
		*why = std::string(root) + " has no /GUEST_MARKER: not a root made by scripts/guest-root";
		return std::nullopt;
	}
	if (marker.find(std::string("(") + THIS_ARCHITECTURE + ")") == std::string::npos) {
		*why = std::string(root) + " is not a guest root of this machine (" + THIS_ARCHITECTURE +
		       "): " + marker;
		return std::nullopt;
	}
	return std::string(root);
}

/// Why the kernel's reference run cannot be made here, or empty.
std::string kernel_missing()
{
	if (geteuid() != 0)
		return "the reference runs bwrap as root, and this test does not run as root";
	if (access(BWRAP.c_str(), X_OK) != 0)
		return BWRAP + " (bubblewrap) is not installed";
	if (testing_support::under_emulation())
		return "the guest's programs are of the host machine, not of the emulated one";
	return {};
}

#define SKIP_UNLESS_GUEST_RUNS(root_variable)                                                      \
	std::string root_variable;                                                                     \
	do {                                                                                           \
		std::string why = kernel_missing();                                                        \
		const auto found = guest_root(&why);                                                       \
		if (!why.empty() || !found)                                                                \
			GTEST_SKIP() << why;                                                                   \
		root_variable = *found;                                                                    \
	} while (false)

/// A unique name for what a case writes through the guest view: it exists
/// nowhere on the host (checked before and after).
std::string unique_name()
{
	static int counter = 0;
	return "brisel-guestview-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

/// What a case needs prepared around the command.
enum class Setup {
	NONE,
	ABSOLUTE_LINK,    ///< /guest-abs-link -> /etc/debian_version, in both copies.
	HOST_SECRET_LINK, ///< /secret-link -> a file that exists only on the host.
	GUEST_LIBRARY,    ///< A program and the library it needs, only in the copies.
	WRITES,           ///< @U@ in the command is a unique name; it must land in the copies only.
	BINDING,          ///< A host directory bound at /mnt/x.
};

struct GuestCase {
	const char *title;
	/// Text the kernel's run must show (standard output, then standard
	/// error): a reference run that failed on its own never counts as one.
	const char *kernel_shows;
	std::vector<std::string> command;
	std::string cwd = "/";
	Setup setup = Setup::NONE;
};

void PrintTo(const GuestCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

// One line a case. Commands are looked up in the guest's PATH by both
// runners.
const GuestCase GUEST_CASES[] = {
	{ "file only in the guest", "brisel guest root (", { "cat", "/GUEST_MARKER" } },
	{ "ls root", "GUEST_MARKER\nbin\n", { "ls", "/" } },
	{ "debian version", "12.", { "cat", "/etc/debian_version" } },
	{ "os release", "VERSION_CODENAME=bookworm\n", { "cat", "/etc/os-release" } },
	{ "absolute link inside the guest",
	  "/etc/debian_version\n12.",
	  { "sh", "-c", "readlink /guest-abs-link; cat /guest-abs-link" },
	  "/",
	  Setup::ABSOLUTE_LINK },
	{ "link naming a host secret",
	  "/secret\ncat: /secret-link: No such file or directory\n",
	  { "sh", "-c", "readlink /secret-link; cat /secret-link" },
	  "/",
	  Setup::HOST_SECRET_LINK },
	{ "dot-dot above the root", "GUEST_MARKER\n", { "ls", "/../.." } },
	{ "dot-dot above the root to a file", "brisel guest root (", { "cat", "/../../GUEST_MARKER" } },
	{ "working directory", "/usr\n", { "pwd" }, "/usr" },
	{ "relative path", "[\n", { "sh", "-c", "ls bin | head -n 5" }, "/usr" },
	{ "library only the guest has",
	  "guest library says 42\n",
	  { "guest-lib-user" },
	  "/",
	  Setup::GUEST_LIBRARY },
	{ "proc self exe", "/usr/bin/readlink\n", { "readlink", "/proc/self/exe" } },
	{ "proc self exe of a shell's children",
	  "/usr/bin/readlink\n/usr/bin/readlink\n",
	  { "sh", "-c", "readlink /proc/self/exe; exec /usr/bin/readlink /proc/self/exe" } },
	// The shell's child runs /bin/cat (/bin links to usr/bin) and answers
	// through two named pipes (made in the guest) once it runs; the shell
	// reads its program, and a child of the shell reads the shell's (sh
	// links to dash).
	{ "proc exe of a child and of the parent",
	  "ready\n/usr/bin/cat\n/usr/bin/cat\n/usr/bin/dash\n",
	  { "sh", "-c",
	    "mkdir /tmp/@U@ && cd /tmp/@U@ && mkfifo a b || exit 1; /bin/cat <a >b & "
	    "exec 3>a 4<b; echo ready >&3; read line <&4; echo $line; readlink /proc/$!/exe; "
	    "readlink /proc/$!/task/$!/exe; readlink /proc/$$/exe; exec 3>&-; wait" },
	  "/",
	  Setup::WRITES },
	// The files that grep has mapped (its program once more, at the
	// loader's mark) name the guest's files, as the kernel shows them.
	{ "proc self maps",
	  " /usr/bin/grep\n",
	  { "sh", "-c", "grep -o ' /usr/[^ ]*$' /proc/self/maps | sort -u" } },
	// Another process's working directory, root and open file, once it
	// has moved.
	{ "proc cwd root and fd of a child",
	  "/usr/bin\n/\n/etc/debian_version\n",
	  { "sh", "-c",
	    "cd /usr/bin && exec sleep 5 </etc/debian_version & i=0; while [ $i -lt 100 ] && "
	    "[ \"$(readlink /proc/$!/cwd)\" != /usr/bin ]; do sleep 0.05; i=$((i + 1)); done; "
	    "readlink /proc/$!/cwd /proc/$!/root /proc/$!/fd/0; kill $!" } },
	{ "proc self comm", "cat\n", { "cat", "/proc/self/comm" } },
	{ "comm of a shell's child",
	  "head\nhead\n",
	  { "sh", "-c", "head -n 1 /proc/self/comm; /usr/bin/head -n 1 /proc/self/comm" } },
	{ "shell and its children",
	  "12.",
	  { "sh", "-c", "cd /etc && cat debian_version && ls / | wc -l" } },
	{ "static busybox", "GUEST_MARKER\n", { "/bin/busybox", "ls", "/" } },
	{ "writes renames and mkdir",
	  "b\n",
	  { "sh", "-c", "mkdir /tmp/@U@; echo x > /tmp/@U@/a; mv /tmp/@U@/a /tmp/@U@/b; ls /tmp/@U@" },
	  "/",
	  Setup::WRITES },
	// The shell reads one file with its own redirections, before and after
	// an ancestor of it became a link (absolute, then relative) and after
	// its directory became a file (dash says "No such file" for ENOTDIR
	// too, and echoes the line it read last): the directories its earlier
	// calls went through must not answer for what they are now.
	{ "directories changed between one process's calls",
	  "first\nsecond\nfirst\nfirst\n",
	  { "sh", "-c",
	    "cd /tmp && mkdir -p @U@/a/b @U@/c/b && echo first >@U@/a/b/f && echo second >@U@/c/b/f "
	    "|| exit 1; read x </tmp/@U@/a/b/f; echo $x; mv @U@/a @U@/a-old; ln -s /tmp/@U@/c @U@/a; "
	    "read x </tmp/@U@/a/b/f; echo $x; rm @U@/a; ln -s a-old @U@/a; read x <@U@/a/b/f; echo $x; "
	    "rm -r @U@/a-old/b; echo >@U@/a-old/b; read x </tmp/@U@/a/b/f; echo $x; mv @U@/c @U@/b" },
	  "/",
	  Setup::WRITES },
	{ "stat",
	  " regular file\n",
	  { "stat", "-c", "%s %F", "/etc/debian_version", "/GUEST_MARKER" } },
	{ "binding",
	  "bound-file\nbound from the host\n",
	  { "sh", "-c", "ls /mnt/x; cat /mnt/x/bound-file" },
	  "/",
	  Setup::BINDING },
};

/// Builds the guest-only library and its user in `dir` (host tools), or
/// says why it cannot.
std::string build_guest_library(const TempDir &dir)
{
	if (access(CC.c_str(), X_OK) != 0)
		return CC + " is not installed";
	write_file(dir / "lib.c", "int brisel_guest_only_answer(void) { return 42; }\n");
	write_file(dir / "user.c",
	           "#include <stdio.h>\nint brisel_guest_only_answer(void);\n"
	           "int main(void) { printf(\"guest library says %d\\n\", brisel_guest_only_answer()); "
	           "return 0; }\n");
	const RunResult lib = testing_support::run(
		{ CC, "-shared", "-fPIC", "-o", dir / "libbriselguestonly.so", dir / "lib.c" });
	if (lib.status != 0)
		return "cannot build the library: " + lib.err;
	const RunResult user = testing_support::run({ CC, "-o", dir / "guest-lib-user", dir / "user.c",
	                                              "-L" + dir.path(), "-lbriselguestonly",
	                                              "-Wl,-rpath,/usr/lib/brisel-guest-only" });
	if (user.status != 0)
		return "cannot build the library's user: " + user.err;
	return {};
}

/// What the two runs of one case share: the host side of its setup.
class Preparation {
public:
	explicit Preparation(const GuestCase &c) : case_(c), unique_(unique_name())
	{
		for (const std::string &word : c.command)
			command_.push_back(testing_support::replace_all(word, "@U@", unique_));
		if (c.setup == Setup::HOST_SECRET_LINK)
			write_file(host_ / "secret", "HOST SECRET, never to be seen from the guest\n", 0600);
		if (c.setup == Setup::BINDING)
			write_file(host_ / "bound/bound-file", "bound from the host\n");
		if (c.setup == Setup::GUEST_LIBRARY)
			problem_ = build_guest_library(host_);
		if (c.setup == Setup::WRITES && exists("/tmp/" + unique_))
			problem_ = "/tmp/" + unique_ + " exists on the host already";
	}
	Preparation(const Preparation &) = delete;
	Preparation &operator=(const Preparation &) = delete;
	/// A write that reached the host (after_run reports it) is taken back:
	/// the name is this test's own and did not exist before.
	~Preparation()
	{
		if (case_.setup == Setup::WRITES && problem_.empty() && exists("/tmp/" + unique_))
			(void)testing_support::remove_tree("/tmp/" + unique_);
	}

	/// Why the case cannot be prepared here, or empty.
	[[nodiscard]] const std::string &problem() const { return problem_; }
	[[nodiscard]] const std::vector<std::string> &command() const { return command_; }
	[[nodiscard]] std::string binding_host() const { return host_ / "bound"; }
	[[nodiscard]] Setup setup() const { return case_.setup; }

	/// Puts what the case needs into a fresh copy of the guest root.
	void fill(const std::string &copy) const
	{
		switch (case_.setup) {
		case Setup::ABSOLUTE_LINK:
			make_link("/etc/debian_version", copy + "/guest-abs-link");
			break;
		case Setup::HOST_SECRET_LINK:
			make_link(host_ / "secret", copy + "/secret-link");
			break;
		case Setup::GUEST_LIBRARY:
			testing_support::copy_file(host_ / "libbriselguestonly.so",
			                           copy + "/usr/lib/brisel-guest-only/libbriselguestonly.so",
			                           0644);
			testing_support::copy_file(host_ / "guest-lib-user", copy + "/usr/bin/guest-lib-user",
			                           0755);
			break;
		case Setup::BINDING:
			make_dirs(copy + "/mnt/x");
			break;
		case Setup::NONE:
		case Setup::WRITES:
			break;
		}
	}

	/// What must hold after a run in `copy`, beyond the outputs: the
	/// writes of the WRITES case are in the copy and not on the host.
	[[nodiscard]] std::string after_run(const std::string &copy) const
	{
		if (case_.setup != Setup::WRITES)
			return {};
		std::string problems;
		if (exists("/tmp/" + unique_))
			problems += "/tmp/" + unique_ + " appeared on the host\n";
		if (!exists(copy + "/tmp/" + unique_ + "/b"))
			problems += "/tmp/" + unique_ + "/b is missing from the guest root\n";
		return problems;
	}

private:
	const GuestCase &case_;
	std::string unique_;
	std::vector<std::string> command_;
	TempDir host_{ "brisel-guest-host" };
	std::string problem_;
};

/// A private copy of the guest root, removed with everything below it.
class GuestCopy {
public:
	GuestCopy(const std::string &source, const char *prefix) : dir_(prefix)
	{
		const RunResult copied = testing_support::run(
			{ CP, "-a", source + "/.", dir_.path() + "/" });
		ok_ = copied.status == 0;
		error_ = copied.err;
		// The temporary directory is private (0700); a root is 0755.
		chmod(dir_.path().c_str(), 0755);
	}

	[[nodiscard]] const std::string &path() const { return dir_.path(); }
	[[nodiscard]] bool ok() const { return ok_; }
	[[nodiscard]] const std::string &error() const { return error_; }

private:
	TempDir dir_;
	bool ok_ = false;
	std::string error_;
};

/// Who runs the command over a copy.
enum class Runner { KERNEL, BRISEL };

const char *runner_name(Runner runner)
{
	return runner == Runner::KERNEL ? "bwrap (kernel)" : "brisel";
}

/// Runs the prepared command in `copy` with `runner`.
RunResult run_in(Runner runner, const std::string &copy, const GuestCase &c,
                 const Preparation &prepared)
{
	std::vector<std::string> argv = { ENV, "-i" };
	argv.insert(argv.end(), PROGRAM_ENVIRONMENT.begin(), PROGRAM_ENVIRONMENT.end());
	if (runner == Runner::KERNEL) {
		argv.insert(argv.end(), { BWRAP, "--bind", copy, "/", "--dev", "/dev", "--proc", "/proc" });
		if (prepared.setup() == Setup::BINDING)
			argv.insert(argv.end(), { "--bind", prepared.binding_host(), "/mnt/x" });
		argv.insert(argv.end(), { "--chdir", c.cwd, "--" });
		argv.insert(argv.end(), prepared.command().begin(), prepared.command().end());
		return testing_support::run(argv, {}, {}, "/");
	}
	// The launcher's progress log and its temporary base are private.
	const TempDir launcher("brisel-guest-launcher");
	const LayerDirectory layer(LOADER);
	argv.push_back("BRISEL_LOG_FILE=" + (launcher / "log"));
	argv.push_back("BRISEL_TMP_DIR=" + launcher.path());
	for (const std::string &setting : translation_switch())
		argv.push_back(setting);
	argv.insert(argv.end(), { BRISEL_EXE, "--wait", "--tessar", layer.path(), "-r", copy });
	if (prepared.setup() == Setup::BINDING)
		argv.insert(argv.end(), { "-b", prepared.binding_host() + ":/mnt/x" });
	argv.insert(argv.end(), { "-w", c.cwd });
	argv.insert(argv.end(), prepared.command().begin(), prepared.command().end());
	return testing_support::run(argv, {}, {}, "/");
}

/// The one place where output that legitimately differs is made alike.
/// Standard output and the status are compared byte for byte: the cases
/// print no process ids or times, and the only host path any of them prints
/// (a link's text) is the same for both runs. Standard error
/// loses the lines the launcher writes as "brisel ..." and talloc's report
/// of what the launcher left at exit ("talloc report ..." and the indented
/// lines after it), which are the launcher's and not the program's; with
/// --wait there are none on success, so this only matters for a failing
/// launch, whose status differs anyway.
RunResult normalise(RunResult result)
{
	std::istringstream lines(result.err);
	std::string line;
	std::string kept;
	bool in_talloc_report = false;
	while (std::getline(lines, line)) {
		if (line.rfind("talloc report", 0) == 0 || line.rfind("full talloc report", 0) == 0) {
			in_talloc_report = true;
			continue;
		}
		if (in_talloc_report && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
			continue;
		in_talloc_report = false;
		if (line.rfind("brisel ", 0) == 0 || line.rfind("fatal error: see `brisel --help`", 0) == 0)
			continue;
		kept += line + "\n";
	}
	result.err = kept;
	return result;
}

/// Text for a report: the bytes, with a visible end.
std::string shown(const std::string &text)
{
	if (text.empty())
		return "    (nothing)\n";
	std::string out;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line))
		out += "    | " + line + "\n";
	if (text.back() != '\n')
		out += "    (no newline at the end)\n";
	return out;
}

/// Every difference between the reference run and the subject's, with both
/// sides shown; empty when they agree.
std::string differences(const RunResult &reference_raw, const RunResult &subject_raw,
                        Runner subject)
{
	const RunResult reference = normalise(reference_raw);
	const RunResult result = normalise(subject_raw);
	std::string report;
	if (reference.status != result.status)
		report += "exit status: bwrap (kernel) " + std::to_string(reference.status) + ", " +
		          runner_name(subject) + " " + std::to_string(result.status) + "\n";
	if (reference.out != result.out)
		report += std::string("standard output differs:\n  bwrap (kernel):\n") +
		          shown(reference.out) + "  " + runner_name(subject) + ":\n" + shown(result.out);
	if (reference.err != result.err)
		report += std::string("standard error differs:\n  bwrap (kernel):\n") +
		          shown(reference.err) + "  " + runner_name(subject) + ":\n" + shown(result.err);
	return report;
}

/// Runs case `c` under the kernel and under `subject`, each over a fresh
/// copy of `root` (the subject's copy changed by `alter` first, when
/// given), and returns every difference found, or the reason the case
/// could not be run (starting "cannot:").
std::string compare_case(const std::string &root, const GuestCase &c, Runner subject,
                         const std::function<void(const std::string &)> &alter = {})
{
	const Preparation prepared(c);
	if (!prepared.problem().empty())
		return "cannot: " + prepared.problem();
	const GuestCopy reference_copy(root, "brisel-guest-kernel");
	const GuestCopy subject_copy(root, "brisel-guest-subject");
	if (!reference_copy.ok() || !subject_copy.ok())
		return "cannot: copying the guest root failed: " + reference_copy.error() +
		       subject_copy.error();
	prepared.fill(reference_copy.path());
	prepared.fill(subject_copy.path());
	if (alter)
		alter(subject_copy.path());

	const RunResult reference = run_in(Runner::KERNEL, reference_copy.path(), c, prepared);
	const std::string reference_after = prepared.after_run(reference_copy.path());
	if (!reference_after.empty() ||
	    (reference.out + reference.err).find(c.kernel_shows) == std::string::npos)
		return "the kernel's own run is not what the case expects (\"" +
		       std::string(c.kernel_shows) + "\" in its outputs" +
		       (reference_after.empty() ? "" : ", " + reference_after) + "): status " +
		       std::to_string(reference.status) + "\n  out:\n" + shown(reference.out) + "  err:\n" +
		       shown(reference.err);
	const RunResult result = run_in(subject, subject_copy.path(), c, prepared);
	std::string report = differences(reference, result, subject);
	const std::string after = prepared.after_run(subject_copy.path());
	if (!after.empty())
		report += std::string(runner_name(subject)) + ": " + after;
	return report;
}

/// A test name from a case's title: letters and digits, '_' for the rest.
template <typename Case> std::string case_name(const ::testing::TestParamInfo<Case> &param)
{
	std::string name = param.param.title;
	for (char &c : name)
		if (!isalnum(static_cast<unsigned char>(c)))
			c = '_';
	return name;
}

// ---------------------------------------------------------------------------
// The cases: the kernel against brisel.

class GuestKernelProcess : public ::testing::TestWithParam<GuestCase> {};

TEST_P(GuestKernelProcess, ProgramSeesWhatTheKernelShows)
{
	SKIP_UNLESS_GUEST_RUNS(root);
	if (LOADER.empty())
		GTEST_SKIP() << "the layer loader is not part of this build";
	const GuestCase &c = GetParam();
	const std::string report = compare_case(root, c, Runner::BRISEL);
	if (report.rfind("cannot: ", 0) == 0)
		GTEST_SKIP() << report;
	EXPECT_TRUE(report.empty()) << "case \"" << c.title << "\" (-w " << c.cwd << "):\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Cases, GuestKernelProcess, ::testing::ValuesIn(GUEST_CASES),
                         case_name<GuestCase>);

// ---------------------------------------------------------------------------
// The options that act on the running program, over the same guest root.
// No kernel run can fake a kernel release, an identity or hard links, so
// each case names what the program must print; the guest's own programs
// (dash, coreutils) make the calls.

struct OptionCase {
	const char *title;
	std::vector<std::string> options;
	/// The guest's command; @U@ is a directory made for the case in the
	/// copy's /tmp (a name that exists nowhere on the host).
	std::vector<std::string> command;
	const char *expected_out;
};

void PrintTo(const OptionCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

const OptionCase OPTION_CASES[] = {
	{ "kernel release",
	  { "-k", "4.19.0", "-b", "/proc" },
	  { "sh", "-c", "uname -r; cat /proc/sys/kernel/osrelease; uname -s" },
	  "4.19.0\n4.19.0\nLinux\n" },
	// The copy is root's, the real user of the test: its files show the
	// faked owner.
	{ "faked identity",
	  { "-i", "1234:1235" },
	  { "sh", "-c", "id -u; id -g; stat -c '%u %g' /etc/debian_version" },
	  "1234\n1235\n1234 1235\n" },
	{ "hard link as a chain of links",
	  { "-l" },
	  { "sh", "-c",
	    "cd /tmp/@U@ && echo data > a && ln a b && stat -c %h a && rm a && cat b && "
	    "stat -c %h b" },
	  "2\ndata\n1\n" },
	{ "chain names hidden",
	  { "-l", "-H" },
	  { "sh", "-c", "cd /tmp/@U@ && echo data > a && ln a b && ls -a && cat b" },
	  ".\n..\na\nb\ndata\n" },
	{ "chain names without -H",
	  { "-l" },
	  { "sh", "-c", "cd /tmp/@U@ && echo data > a && ln a b && ls -a | grep -c '^.gorve.l2s.'" },
	  "2\n" },
	// mv of a name into a directory below and back, then over the last
	// name: counts as with the kernel's links, and nothing left over.
	{ "linked names moved and replaced",
	  { "-l" },
	  { "sh", "-c",
	    "cd /tmp/@U@ && echo data > a && ln a b && mkdir -p d/e && mv b d/e/b && cat d/e/b && "
	    "stat -c %h a d/e/b && mv d/e/b c && rm a && cat c && stat -c %h c && echo x > y && "
	    "mv y c && stat -c %h c && ls -A | wc -l" },
	  "data\n2\n2\ndata\n1\n1\n2\n" },
	{ "links made by two processes at once",
	  { "-l" },
	  { "sh", "-c",
	    "cd /tmp/@U@ || exit 1; echo data > a; "
	    "(for i in $(seq 20); do ln a p$i || exit 1; done) & "
	    "for i in $(seq 20); do ln a q$i || exit 1; done; wait $! && stat -c %h a p7 q13" },
	  "41\n41\n41\n" },
	{ "chain count and faked owner",
	  { "-l", "-i", "1234:1235" },
	  { "sh", "-c", "cd /tmp/@U@ && echo data > a && ln a b && stat -c '%h %u %g' a b" },
	  "2 1234 1235\n2 1234 1235\n" },
	{ "size of a link",
	  { "-L" },
	  { "sh", "-c", "ln -s /etc/debian_version /tmp/@U@/l && stat -c %s /tmp/@U@/l" },
	  "19\n" },
};

class GuestOptionsProcess : public ::testing::TestWithParam<OptionCase> {};

TEST_P(GuestOptionsProcess, ProgramSeesTheOption)
{
	SKIP_UNLESS_GUEST_RUNS(root);
	if (LOADER.empty())
		GTEST_SKIP() << "the layer loader is not part of this build";
	const OptionCase &c = GetParam();
	const GuestCopy copy(root, "brisel-guest-options");
	ASSERT_TRUE(copy.ok()) << copy.error();
	const std::string unique = unique_name();
	ASSERT_FALSE(exists("/tmp/" + unique));
	make_dirs(copy.path() + "/tmp/" + unique);

	const TempDir launcher("brisel-guest-launcher");
	const LayerDirectory layer(LOADER);
	std::vector<std::string> argv = { ENV, "-i" };
	argv.insert(argv.end(), PROGRAM_ENVIRONMENT.begin(), PROGRAM_ENVIRONMENT.end());
	argv.push_back("BRISEL_LOG_FILE=" + (launcher / "log"));
	argv.push_back("BRISEL_TMP_DIR=" + launcher.path());
	argv.insert(argv.end(), { BRISEL_EXE, "--wait", "--tessar", layer.path(), "-r", copy.path() });
	argv.insert(argv.end(), c.options.begin(), c.options.end());
	for (const std::string &word : c.command)
		argv.push_back(testing_support::replace_all(word, "@U@", unique));
	const RunResult result = normalise(testing_support::run(argv, {}, {}, "/"));

	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_EQ(result.out, c.expected_out) << "standard error:\n" << shown(result.err);
	EXPECT_FALSE(exists("/tmp/" + unique)) << "a write of the case reached the host";
}

INSTANTIATE_TEST_SUITE_P(Cases, GuestOptionsProcess, ::testing::ValuesIn(OPTION_CASES),
                         case_name<OptionCase>);

// ---------------------------------------------------------------------------
// The guest's programs under the mimic of Android's app filter (app_sandbox,
// support/app_policy.h): installed before the loader starts, as the system
// installs Android's, it makes every call outside the project's allowlist
// end in SIGSYS. Each case runs through brisel and the loader twice over
// one copy of the guest root, with the filter and without, and the two runs
// must print the same (the commands only read). Without the loader the
// filter kills the same program (the first case checks).

const std::string APP_SANDBOX = testing_support::app_sandbox_program();

const std::string APP_LIST = testing_support::app_policy_list();

struct AppFilterCase {
	const char *title;
	std::vector<std::string> command;
	/// Options of brisel's, for both runs.
	std::vector<std::string> options;
	/// Text the run without the filter must show in its standard output.
	const char *shows;
};

void PrintTo(const AppFilterCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

const AppFilterCase APP_FILTER_CASES[] = {
	// Not / itself: the link count of /proc is the number of processes.
	{ "ls -l",
	  { "ls", "-l", "/usr", "/etc/debian_version", "/usr/bin/bash", "/bin" },
	  {},
	  "/bin -> usr/bin\n" },
	{ "bash -c with children",
	  { "bash", "-c",
	    "cd /etc && cat debian_version && ls / | wc -l && (head -c 4 os-release; echo)" },
	  {},
	  "12." },
	{ "stat", { "stat", "/etc/debian_version", "/usr/bin", "/bin" }, {}, "Size: " },
	{ "stat -c of each kind",
	  { "stat", "-c", "%n %s %F %a %U %G %h %i %Y", "/GUEST_MARKER", "/bin", "/usr/bin/sh",
	    "/none" },
	  {},
	  "/GUEST_MARKER " },
	{ "date",
	  { "sh", "-c",
	    "date -u -d @1000000000; date -u -r /etc/debian_version '+%F %T'; date -u +%Y" },
	  {},
	  "Sun Sep  9 01:46:40 UTC 2001\n" },
	// The loader's own calls for the options pass the filter.
	{ "kernel release and link sizes",
	  { "sh", "-c", "uname -r; stat -c %s /lib64 /etc/debian_version" },
	  { "-k", "4.19.0", "-L", "-i", "1234:1235" },
	  "4.19.0\n9\n" },
};

/// Runs the command of `c`, with its options, through brisel over `copy`,
/// under the app filter of level `api` when it is not empty.
RunResult run_under_app_filter(const std::string &copy, const AppFilterCase &c,
                               const std::string &api)
{
	const TempDir launcher("brisel-guest-launcher");
	const LayerDirectory layer(api.empty() ? LOADER : APP_SANDBOX);
	std::vector<std::string> argv = { ENV, "-i" };
	argv.insert(argv.end(), PROGRAM_ENVIRONMENT.begin(), PROGRAM_ENVIRONMENT.end());
	argv.push_back("BRISEL_LOG_FILE=" + (launcher / "log"));
	argv.push_back("BRISEL_TMP_DIR=" + launcher.path());
	if (!api.empty())
		argv.insert(argv.end(), { "APP_SANDBOX_API=" + api, "APP_SANDBOX_LIST=" + APP_LIST,
		                          "APP_SANDBOX_EXEC=" + LOADER });
	argv.insert(argv.end(), { BRISEL_EXE, "--wait", "--tessar", layer.path(), "-r", copy });
	argv.insert(argv.end(), c.options.begin(), c.options.end());
	argv.insert(argv.end(), c.command.begin(), c.command.end());
	return normalise(testing_support::run(argv, {}, {}, "/"));
}

/// What stat prints at an API level whose filter refuses statx (before
/// Android 11, API 30): no birth time, which no other call gives (the
/// answer to statx fails a request for it with ENOSYS, and the C library's
/// own statx from fstatat has none). Its line reads " Birth: -".
std::string without_birth_before_statx(const std::string &out, int api)
{
	if (api >= 30)
		return out;
	std::istringstream lines(out);
	std::string line;
	std::string kept;
	while (std::getline(lines, line))
		kept += (line.rfind(" Birth: ", 0) == 0 ? std::string(" Birth: -") : line) + "\n";
	return kept;
}

/// A case and the API level of the filter.
using AppFilterParam = std::tuple<AppFilterCase, int>;

class GuestAppFilterProcess : public ::testing::TestWithParam<AppFilterParam> {};

TEST_P(GuestAppFilterProcess, PrintsWhatItPrintsWithoutTheFilter)
{
	SKIP_UNLESS_GUEST_RUNS(root);
	if (LOADER.empty())
		GTEST_SKIP() << "the layer loader is not part of this build";
	const AppFilterCase &c = std::get<0>(GetParam());
	const std::string api = std::to_string(std::get<1>(GetParam()));
	const GuestCopy copy(root, "brisel-guest-app-filter");
	ASSERT_TRUE(copy.ok()) << copy.error();

	// The copy is new: the first reading of a link updates its access
	// time (relatime), which stat shows. A first run settles them.
	(void)run_under_app_filter(copy.path(), c, "");
	const RunResult reference = run_under_app_filter(copy.path(), c, "");
	ASSERT_NE(reference.out.find(c.shows), std::string::npos)
		<< "the run without the filter:\n"
		<< shown(reference.out) << shown(reference.err);
	const RunResult filtered = run_under_app_filter(copy.path(), c, api);
	EXPECT_EQ(filtered.status, reference.status) << shown(filtered.err);
	EXPECT_EQ(filtered.out, without_birth_before_statx(reference.out, std::get<1>(GetParam())));
	EXPECT_EQ(filtered.err, reference.err);

#ifdef __x86_64__
	if (&c == &APP_FILTER_CASES[0]) {
		// Without the loader, the filter ends the guest's ls (the copy's
		// own, with its own libraries, through its dynamic linker).
		const RunResult alone = testing_support::run(
			{ APP_SANDBOX, "--api", api, "--list", APP_LIST, "--",
		      copy.path() + "/lib64/ld-linux-x86-64.so.2", "--library-path",
		      copy.path() + "/lib/x86_64-linux-gnu", copy.path() + "/usr/bin/ls", "/" });
		EXPECT_EQ(alone.status, 128 + SIGSYS) << alone.err;
	}
#endif
}

std::string app_filter_case_name(const ::testing::TestParamInfo<AppFilterParam> &param)
{
	std::string name = std::get<0>(param.param).title;
	for (char &c : name)
		if (!isalnum(static_cast<unsigned char>(c)))
			c = '_';
	return name + "_api" + std::to_string(std::get<1>(param.param));
}

INSTANTIATE_TEST_SUITE_P(Cases, GuestAppFilterProcess,
                         ::testing::Combine(::testing::ValuesIn(APP_FILTER_CASES),
                                            ::testing::Values(26, 35)),
                         app_filter_case_name);

// ---------------------------------------------------------------------------
// The harness: the kernel agrees with itself on every case, so any
// difference the cases report is the subject's.

class GuestKernelHarnessProcess : public ::testing::TestWithParam<GuestCase> {};

TEST_P(GuestKernelHarnessProcess, KernelAgreesWithItself)
{
	SKIP_UNLESS_GUEST_RUNS(root);
	const GuestCase &c = GetParam();
	const std::string report = compare_case(root, c, Runner::KERNEL);
	if (report.rfind("cannot: ", 0) == 0)
		GTEST_SKIP() << report;
	EXPECT_TRUE(report.empty()) << "case \"" << c.title << "\":\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Cases, GuestKernelHarnessProcess, ::testing::ValuesIn(GUEST_CASES),
                         case_name<GuestCase>);

/// A subject that deliberately differs from the kernel, and what the report
/// must then say.
struct WrongSubject {
	const char *title;
	GuestCase c;
	std::function<void(const std::string &)> alter;
	std::vector<std::string> report_has;
};

void PrintTo(const WrongSubject &w, std::ostream *os)
{
	testing_support::print_title(w.title, os);
}

const WrongSubject WRONG_SUBJECTS[] = {
	{ "other file content",
	  { "debian version", "12.", { "cat", "/etc/debian_version" } },
	  [](const std::string &copy) { write_file(copy + "/etc/debian_version", "99.0\n"); },
	  { "standard output differs:\n  bwrap (kernel):\n    | 12.",
	    "  bwrap (kernel):\n    | 99.0\n" } },
	{ "missing file",
	  { "file only in the guest", "brisel guest root (", { "cat", "/GUEST_MARKER" } },
	  [](const std::string &copy) { unlink((copy + "/GUEST_MARKER").c_str()); },
	  { "exit status: bwrap (kernel) 0, bwrap (kernel) 1\n",
	    "standard error differs:\n  bwrap (kernel):\n    (nothing)\n  bwrap (kernel):\n    | cat: "
	    "/GUEST_MARKER: No such "
	    "file or directory\n" } },
	{ "extra entry in the root",
	  { "ls root", "GUEST_MARKER\n", { "ls", "/" } },
	  [](const std::string &copy) { make_dirs(copy + "/zz-only-in-the-subject"); },
	  { "    | zz-only-in-the-subject\n" } },
	{ "write that does not land",
	  { "writes renames and mkdir",
	    "b\n",
	    { "sh", "-c",
	      "mkdir /tmp/@U@; echo x > /tmp/@U@/a; mv /tmp/@U@/a /tmp/@U@/b; ls /tmp/@U@" },
	    "/",
	    Setup::WRITES },
	  [](const std::string &copy) {
		  // The subject's /tmp is a file: its mkdir fails, nothing lands.
		  rmdir((copy + "/tmp").c_str());
		  write_file(copy + "/tmp", "not a directory\n");
	  },
	  { "exit status: bwrap (kernel) 0, bwrap (kernel) ", "/b is missing from the guest root\n" } },
};

class GuestKernelHarnessWrongProcess : public ::testing::TestWithParam<WrongSubject> {};

TEST_P(GuestKernelHarnessWrongProcess, DifferenceIsReportedWithBothOutputs)
{
	SKIP_UNLESS_GUEST_RUNS(root);
	const WrongSubject &w = GetParam();
	const std::string report = compare_case(root, w.c, Runner::KERNEL, w.alter);
	ASSERT_NE(report.rfind("cannot: ", 0), 0u) << report;
	ASSERT_NE(report, "") << "the deliberate difference went unnoticed";
	EXPECT_EQ(report.find("the kernel's own run"), std::string::npos) << report;
	for (const std::string &part : w.report_has)
		EXPECT_NE(report.find(part), std::string::npos)
			<< "expected in the report: " << part << "\nreport:\n"
			<< report;
}

INSTANTIATE_TEST_SUITE_P(Cases, GuestKernelHarnessWrongProcess, ::testing::ValuesIn(WRONG_SUBJECTS),
                         case_name<WrongSubject>);

TEST(GuestKernelHarness, NormalisingKeepsTheProgramsOwnStandardError)
{
	RunResult result;
	result.status = 1;
	result.out = "out\n";
	result.err =
		"brisel error: something of the launcher's\nfatal error: see `brisel --help`.\n"
		"talloc report on 'null_context' (total 10 bytes in 2 blocks)\n    child 10 bytes\n"
		"cat: /x: No such file or directory\n";
	const RunResult normalised = normalise(result);
	EXPECT_EQ(normalised.status, 1);
	EXPECT_EQ(normalised.out, "out\n");
	EXPECT_EQ(normalised.err, "cat: /x: No such file or directory\n");
}

TEST(GuestKernelHarness, DifferencesNameEverySideThatDiffers)
{
	RunResult kernel;
	kernel.status = 0;
	kernel.out = "a\n";
	RunResult same = kernel;
	EXPECT_EQ(differences(kernel, same, Runner::BRISEL), "");
	RunResult other;
	other.status = 127;
	other.out = "b";
	other.err = "tslayer: refused\n";
	EXPECT_EQ(differences(kernel, other, Runner::BRISEL),
	          "exit status: bwrap (kernel) 0, brisel 127\n"
	          "standard output differs:\n  bwrap (kernel):\n    | a\n  brisel:\n    | b\n    (no "
	          "newline at the end)\n"
	          "standard error differs:\n  bwrap (kernel):\n    (nothing)\n  brisel:\n    | "
	          "tslayer: refused\n");
}

} // namespace
