#include "tracee/event.h"
#include "tracee/loader_process.h"
#include "tracee/script_sender.h"

#include <gtest/gtest.h>
#include <talloc.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "contract/handoff.h"
#include "contract/integers.h"
#include "contract/load_script.h"
#include "execve/elf_builder.h"
#include "execve/exit.h"
#include "execve/refusal.h"
#include "lib/fd.h"
#include "path/binding.h"
#include "support/support.h"
#include "tracee/cleanup.h"
#include "tracee/tracee.h"

using testing_support::CapturedFd;
using testing_support::GuestRoot;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestTracee;
using testing_support::write_file;

namespace {

/// Points the Android log stand-in at a private file for the test's duration.
class ScopedLog {
public:
	[[nodiscard]] std::string text() const { return read_file(file_); }
	/// The prefix every line of this process gets.
	[[nodiscard]] static std::string prefix()
	{
		return "D/brisel-preload(" + std::to_string(getpid()) + "): ";
	}

private:
	TempDir dir_;
	std::string file_ = dir_ / "log";
	ScopedEnv env_{ "BRISEL_LOG_FILE", file_ };
};

/// The 16 bytes the kernel must see for the hand-off address `letter`
/// ('c' launcher, 's' layer loader) of process `pid`, built by hand.
std::string expected_address(char letter, pid_t pid)
{
	std::string bytes("\x01\x00\x00vexal_", 9);
	bytes += letter;
	std::string digits = std::to_string(pid).substr(0, 6);
	digits.resize(6, '\0');
	return bytes + digits;
}

sockaddr_un to_sockaddr(const std::string &bytes)
{
	sockaddr_un address = {};
	memcpy(&address, bytes.data(), bytes.size());
	return address;
}

/// A load-script-shaped datagram: magic, size word and recognisable bytes.
std::vector<uint8_t> make_datagram(size_t size)
{
	std::vector<uint8_t> datagram(size);
	for (size_t i = 0; i < size; i++)
		datagram[i] = static_cast<uint8_t>(i * 7 + 3);
	store_le32(datagram.data() + LOAD_SCRIPT_MAGIC_OFFSET, LOAD_SCRIPT_MAGIC);
	store_le32(datagram.data() + LOAD_SCRIPT_SIZE_OFFSET, static_cast<uint32_t>(size));
	return datagram;
}

PUX_DGRAM as_dgram(std::vector<uint8_t> &datagram)
{
	return PUX_DGRAM{ datagram.data(), datagram.size() };
}

std::string ack_bytes()
{
	uint8_t word[4];
	store_le32(word, HANDOFF_ACK_WORD);
	return std::string(reinterpret_cast<char *>(word), sizeof(word));
}

/// A stand-in for the layer loader: a forked child bound to the loader's
/// address of this process, answering every datagram it gets with
/// `answer`. It reports the first datagram and its sender's address on a
/// pipe, and how many it received before its first answer.
class Peer {
public:
	struct Options {
		int answer_from = 1;   ///< How many datagrams to take before answering (1 = the first).
		int end_after = 0;     ///< Exit (status 0) after this many datagrams; 0: never.
		int bind_delay_ms = 0; ///< Bind only after this long, like a slow loader.
	};

	explicit Peer(std::string answer) : Peer(std::move(answer), Options{}) {}
	Peer(std::string answer, Options options)
	{
		int ready[2];
		int report[2];
		if (pipe(ready) != 0 || pipe(report) != 0)
			abort();
		const pid_t parent = getpid();
		pid_ = fork();
		if (pid_ < 0)
			abort();
		if (pid_ == 0) {
			close(ready[0]);
			close(report[0]);
			serve(parent, answer, options, ready[1], report[1]);
			_exit(0);
		}
		close(ready[1]);
		close(report[1]);
		report_ = report[0];
		char byte = 0;
		bound_ = read(ready[0], &byte, 1) == 1 && (byte == 'b' || byte == 'd');
		close(ready[0]);
	}
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;
	~Peer()
	{
		// The hand-off reaps a peer that ended; only a live one is killed.
		if (waitpid(pid_, nullptr, WNOHANG) == 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		close(report_);
	}

	[[nodiscard]] pid_t pid() const { return pid_; }
	[[nodiscard]] bool bound() const { return bound_; }

	/// What the peer reported: sender address, first datagram.
	struct Report {
		std::string sender;
		std::string datagram;
	};
	Report report()
	{
		Report result;
		result.sender = read_block();
		result.datagram = read_block();
		return result;
	}

private:
	static void serve(pid_t parent, const std::string &answer, const Options &options, int ready,
	                  int report)
	{
		const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		const sockaddr_un own = to_sockaddr(expected_address('s', parent));
		const sockaddr_un launcher = to_sockaddr(expected_address('c', parent));
		if (options.bind_delay_ms > 0) {
			// The hand-off is to start before the address exists.
			(void)!write(ready, "d", 1);
			close(ready);
			usleep(static_cast<useconds_t>(options.bind_delay_ms) * 1000);
			if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&own), 16) != 0)
				return;
		} else {
			const bool ok = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&own), 16) == 0;
			(void)!write(ready, ok ? "b" : "x", 1);
			close(ready);
			if (!ok)
				return;
		}

		for (int received = 0;;) {
			pollfd wait = { fd, POLLIN, 0 };
			if (poll(&wait, 1, 5000) <= 0)
				return;
			std::vector<char> buffer(65536);
			sockaddr_un sender = {};
			socklen_t sender_length = sizeof(sender);
			const ssize_t count = recvfrom(fd, buffer.data(), buffer.size(), 0,
			                               reinterpret_cast<sockaddr *>(&sender), &sender_length);
			if (count < 0)
				return;
			// The answer goes first: a report longer than the pipe holds
			// waits for the test, which reads it after the hand-off.
			if (++received >= options.answer_from)
				(void)sendto(fd, answer.data(), answer.size(), MSG_DONTWAIT,
				             reinterpret_cast<const sockaddr *>(&launcher), 16);
			if (received == 1) {
				write_block(report, std::string(reinterpret_cast<char *>(&sender), sender_length));
				write_block(report, std::string(buffer.data(), static_cast<size_t>(count)));
			}
			if (options.end_after > 0 && received >= options.end_after)
				return;
		}
	}

	static void write_block(int fd, const std::string &data)
	{
		const uint32_t size = static_cast<uint32_t>(data.size());
		(void)!write(fd, &size, sizeof(size));
		(void)!write(fd, data.data(), data.size());
	}

	std::string read_block()
	{
		uint32_t size = 0;
		if (read(report_, &size, sizeof(size)) != sizeof(size))
			return {};
		std::string data(size, '\0');
		size_t done = 0;
		while (done < size) {
			const ssize_t count = read(report_, data.data() + done, size - done);
			if (count <= 0)
				return {};
			done += static_cast<size_t>(count);
		}
		return data;
	}

	pid_t pid_ = -1;
	int report_ = -1;
	bool bound_ = false;
};

/// The attempt number of the "count is" line, or -1 when the log does not
/// have exactly the pinfo line followed by it.
int logged_count(const std::string &log, size_t size)
{
	const std::string prefix = ScopedLog::prefix();
	const std::string first = prefix +
	                          "pass_processinfo2loader ----------- pinfo prefix 55aa55aa " +
	                          std::to_string(size) + "\n";
	if (log.compare(0, first.size(), first) != 0)
		return -1;
	const std::string count_line = prefix + "pass_processinfo2loader =========count is ";
	if (log.compare(first.size(), count_line.size(), count_line) != 0)
		return -1;
	return atoi(log.c_str() + first.size() + count_line.size());
}

/// The whole log of a hand-off that got no acknowledgement after `attempts`.
std::string unacknowledged_log(size_t size, int attempts)
{
	const std::string prefix = ScopedLog::prefix();
	return prefix + "pass_processinfo2loader ----------- pinfo prefix 55aa55aa " +
	       std::to_string(size) + "\n" + prefix + "pass_processinfo2loader =========count is " +
	       std::to_string(attempts + 1) + "\n" + prefix + "pass_processinfo2loader sendto failed\n";
}

TEST(HandOff, AcknowledgedCopyArrivesUnchangedFromTheLauncherAddress)
{
	ScopedLog log;
	Peer peer(ack_bytes());
	ASSERT_TRUE(peer.bound());
	auto datagram = make_datagram(1262);
	const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);

	const HandoffResult result = pass_processinfo2loader(as_dgram(datagram), peer.pid());

	EXPECT_EQ(result.outcome, HandoffResult::ACKNOWLEDGED);
	const auto report = peer.report();
	EXPECT_EQ(report.sender, expected_address('c', getpid()));
	EXPECT_EQ(report.datagram, std::string(datagram.begin(), datagram.end()));

	const std::string text = log.text();
	const int count = logged_count(text, datagram.size());
	EXPECT_GE(count, 1) << text;
	EXPECT_EQ(count, result.attempts) << text;
	EXPECT_EQ(text.find("sendto failed"), std::string::npos) << text;
	// Exactly two lines: nothing after the count.
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
	// The smallest slack is for the hand-off only.
	EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), slack);
}

TEST(HandOff, LaterAcknowledgementAfterAWrongWord)
{
	// The peer ignores the first copy and answers only from the second on:
	// the launcher must keep sending, and the count shows a later attempt.
	ScopedLog log;
	Peer peer(ack_bytes(), { .answer_from = 2 });
	ASSERT_TRUE(peer.bound());
	auto datagram = make_datagram(1178);

	const HandoffResult result = pass_processinfo2loader(as_dgram(datagram), peer.pid());

	EXPECT_EQ(result.outcome, HandoffResult::ACKNOWLEDGED);
	const int count = logged_count(log.text(), datagram.size());
	EXPECT_GE(count, 2) << log.text();
	EXPECT_EQ(count, result.attempts) << log.text();
}

TEST(HandOff, SlowLoaderIsWaitedForWhileItLives)
{
	// The loader binds its address only after a third of a second, longer
	// than a thousand attempts ever took: the hand-off goes on for it.
	ScopedLog log;
	Peer peer(ack_bytes(), { .bind_delay_ms = 300 });
	ASSERT_TRUE(peer.bound());
	auto datagram = make_datagram(1100);

	const HandoffResult result = pass_processinfo2loader(as_dgram(datagram), peer.pid());

	EXPECT_EQ(result.outcome, HandoffResult::ACKNOWLEDGED) << log.text();
	EXPECT_EQ(logged_count(log.text(), datagram.size()), result.attempts) << log.text();
	EXPECT_EQ(peer.report().datagram.size(), datagram.size());
}

/// A child of this process that ends with `status` after `delay_ms`.
pid_t short_lived_child(int status, int delay_ms)
{
	const pid_t child = fork();
	if (child == 0) {
		usleep(static_cast<useconds_t>(delay_ms) * 1000);
		_exit(status);
	}
	return child;
}

struct IgnoredAnswer {
	const char *name;
	std::string answer;
	bool from_other_process;
};

void PrintTo(const IgnoredAnswer &answer, std::ostream *out)
{
	*out << answer.name;
}

class HandOffIgnored : public ::testing::TestWithParam<IgnoredAnswer> {};

TEST_P(HandOffIgnored, GoesOnUntilTheLoaderEndsAndLogsTheFailure)
{
	ScopedLog log;
	// The peer answers every copy the same way and ends after 30 of them.
	Peer peer(GetParam().answer, { .end_after = 30 });
	ASSERT_TRUE(peer.bound());
	auto datagram = make_datagram(1100);

	// The loader is another child, which says nothing and ends by itself:
	// an acknowledgement from the peer is then one from another process.
	pid_t loader = peer.pid();
	int loader_status = 0;
	if (GetParam().from_other_process) {
		loader = short_lived_child(7, 200);
		ASSERT_GT(loader, 0);
		loader_status = 7;
	}

	const HandoffResult result = pass_processinfo2loader(as_dgram(datagram), loader);

	EXPECT_EQ(result.outcome, HandoffResult::LOADER_ENDED);
	EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == loader_status)
		<< result.wait_status;
	// Reaped: the loader is gone.
	EXPECT_EQ(waitpid(loader, nullptr, WNOHANG), -1);
	// The peer did get copies, so the answers were there to be refused.
	EXPECT_EQ(peer.report().datagram.size(), datagram.size());
	EXPECT_GE(result.attempts, 1);
	EXPECT_EQ(log.text(), unacknowledged_log(datagram.size(), result.attempts));
}

INSTANTIATE_TEST_SUITE_P(
	Answers, HandOffIgnored,
	::testing::Values(IgnoredAnswer{ "OtherWord", std::string("\x54\x4c\x43\x4a", 4), false },
                      IgnoredAnswer{ "ShortAcknowledgement", ack_bytes().substr(0, 3), false },
                      IgnoredAnswer{ "EmptyDatagram", std::string(), false },
                      IgnoredAnswer{ "AcknowledgementFromAnotherProcess", ack_bytes(), true }),
	[](const auto &param_info) { return std::string(param_info.param.name); });

TEST(HandOff, SilentLoaderIsGivenFiveSecondsFromTheFirstAttempt)
{
	ScopedLog log;
	Peer peer(ack_bytes(), { .answer_from = INT_MAX });
	ASSERT_TRUE(peer.bound());
	auto datagram = make_datagram(1100);

	timespec before;
	timespec after;
	clock_gettime(CLOCK_MONOTONIC, &before);
	const HandoffResult result = pass_processinfo2loader(as_dgram(datagram), peer.pid());
	clock_gettime(CLOCK_MONOTONIC, &after);

	EXPECT_EQ(result.outcome, HandoffResult::TIMED_OUT);
	EXPECT_GE(result.attempts, 1000);
	const double seconds = static_cast<double>(after.tv_sec - before.tv_sec) +
	                       static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
	EXPECT_GE(seconds, HANDOFF_TIME_LIMIT_SECONDS);
	// It backs off: from the 1007th attempt on, each comes after a pause of
	// at least a millisecond, so there cannot be more of them than that
	// many milliseconds passed (spinning at 10 microseconds made a hundred
	// thousand).
	EXPECT_LE(result.attempts, 1007 + static_cast<int>(seconds * 1000) + 1);
	EXPECT_EQ(log.text(), unacknowledged_log(datagram.size(), result.attempts));
	// The loader is left running: ending it is the caller's decision.
	EXPECT_EQ(waitpid(peer.pid(), nullptr, WNOHANG), 0);
}

TEST(HandOffPause, TenMicrosecondsForAThousandAttemptsThenDoublingUpToAMillisecond)
{
	const struct {
		int attempt;
		long microseconds;
	} cases[] = {
		{ 1, 10 },      { 2, 10 },      { 999, 10 },    { 1000, 10 },
		{ 1001, 20 },   { 1002, 40 },   { 1003, 80 },   { 1006, 640 },
		{ 1007, 1000 }, { 1008, 1000 }, { 5000, 1000 }, { INT_MAX, 1000 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(handoff_pause_microseconds(c.attempt), c.microseconds) << c.attempt;
}

TEST(HandOff, ScriptLargerThanTheLoaderTakesIsNeverSent)
{
	// The peer would acknowledge anything it gets: only the size decides.
	const struct {
		size_t size;
		HandoffResult::Outcome outcome;
	} cases[] = {
		{ LOAD_SCRIPT_MAX_SIZE, HandoffResult::ACKNOWLEDGED },
		{ LOAD_SCRIPT_MAX_SIZE + 1, HandoffResult::TOO_LARGE },
		// Beyond what the socket itself would carry.
		{ 4 * 1024 * 1024, HandoffResult::TOO_LARGE },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		ScopedLog log;
		Peer peer(ack_bytes(), { .end_after = 1 });
		ASSERT_TRUE(peer.bound());
		auto datagram = make_datagram(c.size);

		const HandoffResult result = pass_processinfo2loader(as_dgram(datagram), peer.pid());

		EXPECT_EQ(result.outcome, c.outcome);
		if (c.outcome != HandoffResult::TOO_LARGE) {
			EXPECT_EQ(peer.report().datagram.size(), c.size);
			continue;
		}
		EXPECT_EQ(result.size, c.size);
		EXPECT_EQ(result.capacity, LOAD_SCRIPT_MAX_SIZE);
		EXPECT_EQ(result.attempts, 0);
		EXPECT_EQ(log.text(), unacknowledged_log(c.size, 0));
		// The loader is left running, and got nothing: its report is empty
		// once it is stopped.
		EXPECT_EQ(waitpid(peer.pid(), nullptr, WNOHANG), 0);
		kill(peer.pid(), SIGKILL);
		EXPECT_EQ(peer.report().datagram, "");
	}
}

TEST(HandOff, PendingEndingSignalStopsIt)
{
	// In a child, whose signal state the guard may change: a blocked
	// SIGTERM is pending when the hand-off starts, and nobody answers.
	ScopedLog log;
	auto datagram = make_datagram(1100);
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(report[0]);
		guard_launcher_signals();
		raise(SIGTERM);
		const HandoffResult result = pass_processinfo2loader(as_dgram(datagram), getpid());
		const int words[3] = { static_cast<int>(result.outcome), result.signal, result.attempts };
		(void)!write(report[1], words, sizeof(words));
		_exit(0);
	}
	close(report[1]);
	int words[3] = { -1, -1, -1 };
	EXPECT_EQ(read(report[0], words, sizeof(words)), static_cast<ssize_t>(sizeof(words)));
	close(report[0]);
	int status = 0;
	waitpid(child, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(words[0], static_cast<int>(HandoffResult::INTERRUPTED));
	EXPECT_EQ(words[1], SIGTERM);
	EXPECT_EQ(words[2], 1);
	const std::string prefix = "D/brisel-preload(" + std::to_string(child) + "): ";
	EXPECT_EQ(log.text(), prefix +
	                          "pass_processinfo2loader ----------- pinfo prefix 55aa55aa 1100\n" +
	                          prefix + "pass_processinfo2loader =========count is 2\n" + prefix +
	                          "pass_processinfo2loader sendto failed\n");
}

TEST(HandOff, BindFailureIsReportedOnStandardOutput)
{
	ScopedLog log;
	// Someone already holds the launcher's address.
	const int holder = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(holder, 0);
	const sockaddr_un address = to_sockaddr(expected_address('c', getpid()));
	ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr *>(&address), 16), 0);
	auto datagram = make_datagram(1100);

	CapturedFd out(1);
	const HandoffResult result = pass_processinfo2loader(as_dgram(datagram), getpid());
	EXPECT_EQ(out.finish(), "bind fail\n");
	EXPECT_EQ(result.outcome, HandoffResult::NOT_SENT);
	EXPECT_EQ(result.attempts, 0);
	EXPECT_EQ(log.text(), "");

	// Nothing was sent to the holder either: it is not the loader's address.
	close(holder);
}

TEST(HandOff, SocketFailureIsReportedOnStandardOutput)
{
	if (testing_support::under_valgrind())
		GTEST_SKIP() << "Valgrind keeps descriptors of its own and does not let the limit go to 0";
	// Without any free descriptor the socket cannot be made: do it in a
	// child so this process keeps its limit.
	int output[2];
	ASSERT_EQ(pipe(output), 0);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		dup2(output[1], 1);
		close(output[0]);
		close(output[1]);
		auto datagram = make_datagram(1100);
		const rlimit none = { 0, 0 };
		setrlimit(RLIMIT_NOFILE, &none);
		const HandoffResult result = pass_processinfo2loader(as_dgram(datagram), getpid());
		_exit(result.outcome == HandoffResult::NOT_SENT ? 0 : 1);
	}
	close(output[1]);
	std::string text;
	char buffer[256];
	ssize_t count;
	while ((count = read(output[0], buffer, sizeof(buffer))) > 0)
		text.append(buffer, static_cast<size_t>(count));
	close(output[0]);
	int status = 0;
	waitpid(child, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(text, "create unix socket fail\n");
}

/// Whether this process has no child left to reap.
bool no_child_left()
{
	return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

struct UnstartableCase {
	const char *title;
	const char *name;    ///< In the layer directory.
	const char *content; ///< nullptr: a directory; else a file with `mode`.
	unsigned mode;
	int error;
};

TEST(SpawnLayerLoader, LearnsWhyTheLoaderCannotBeExecuted)
{
	TempDir layer;
	ScopedLog log;
	const UnstartableCase cases[] = {
		{ "missing", "tslayer", nullptr, 0, ENOENT },
		{ "not executable", "plain", "#!/bin/sh\n", 0644, EACCES },
		{ "directory", "dir", nullptr, 0755, EACCES },
		{ "neither ELF nor #!", "text", "just text\n", 0755, ENOEXEC },
	};
	for (const UnstartableCase &c : cases) {
		SCOPED_TRACE(c.title);
		const std::string path = layer / c.name;
		if (c.content != nullptr)
			write_file(path, c.content, c.mode);
		else if (c.mode != 0)
			testing_support::make_dirs(path);

		char *const argv[] = { const_cast<char *>("prog"), nullptr };
		char *const environment[] = { nullptr };
		const SpawnResult result = spawn_layer_loader(path.c_str(), argv, environment);
		EXPECT_EQ(result.outcome, SpawnResult::EXEC_FAILED);
		EXPECT_EQ(result.error, c.error) << strerror(result.error);
		EXPECT_EQ(result.child, -1);
		EXPECT_TRUE(no_child_left()) << "the child was not reaped";
	}

	// Each child wrote its start line, under its own pid.
	const std::string text = log.text();
	EXPECT_EQ(text.find(ScopedLog::prefix()), std::string::npos) << text;
	size_t starts = 0;
	for (size_t at = text.find("): launch_process ------------- loader start\n");
	     at != std::string::npos;
	     at = text.find("): launch_process ------------- loader start\n", at + 1))
		starts++;
	EXPECT_EQ(starts, std::size(cases)) << text;
}

TEST(SpawnLayerLoader, StartedLoaderGetsItsArgumentsAndEnvironment)
{
	char *const argv[] = { const_cast<char *>("sh"), const_cast<char *>("-c"),
		                   const_cast<char *>("test \"$0/$BRISEL_SPAWN_TEST\" = sh/yes && exit 5"),
		                   nullptr };
	char *const environment[] = { const_cast<char *>("BRISEL_SPAWN_TEST=yes"), nullptr };
	const SpawnResult result = spawn_layer_loader("/bin/sh", argv, environment);
	ASSERT_EQ(result.outcome, SpawnResult::STARTED);
	ASSERT_GT(result.child, 0);
	int status = 0;
	ASSERT_EQ(waitpid(result.child, &status, 0), result.child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
}

/// The value of `key` ("SigBlk:", "SigIgn:") in a /proc/<pid>/status text,
/// as a number.
unsigned long long status_mask(const std::string &status, const std::string &key)
{
	const size_t at = status.find(key);
	if (at == std::string::npos)
		return ~0ull;
	return strtoull(status.c_str() + at + key.size(), nullptr, 16);
}

TEST(SpawnLayerLoader, LoaderStartsWithTheLaunchersOriginalSignalState)
{
	if (testing_support::under_emulation())
		GTEST_SKIP() << "the emulator keeps the guest's signal mask to itself";
	// In a child whose signal state the guard may change: SIGCHLD is
	// ignored when it starts, as a parent may leave it, and SIGUSR1 is
	// blocked. The loader (cat showing its own status) must find both
	// so, and none of the launcher's own blocking.
	int output[2];
	ASSERT_EQ(pipe(output), 0);
	const pid_t helper = fork();
	ASSERT_GE(helper, 0);
	if (helper == 0) {
		close(output[0]);
		dup2(output[1], 1);
		signal(SIGCHLD, SIG_IGN);
		sigset_t usr1;
		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		sigprocmask(SIG_BLOCK, &usr1, nullptr);
		guard_launcher_signals();
		char *const argv[] = { const_cast<char *>("cat"), const_cast<char *>("/proc/self/status"),
			                   nullptr };
		char *const environment[] = { nullptr };
		const SpawnResult result = spawn_layer_loader("/bin/cat", argv, environment);
		if (result.outcome != SpawnResult::STARTED)
			_exit(2);
		// The launcher's own SIGCHLD is back to its default: the loader's
		// end can be waited for.
		int status = 0;
		_exit(waitpid(result.child, &status, 0) == result.child && WIFEXITED(status) ? 0 : 3);
	}
	close(output[1]);
	std::string text;
	char buffer[4096];
	ssize_t count;
	while ((count = read(output[0], buffer, sizeof(buffer))) > 0)
		text.append(buffer, static_cast<size_t>(count));
	close(output[0]);
	int status = 0;
	waitpid(helper, &status, 0);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

	const unsigned long long bit_usr1 = 1ull << (SIGUSR1 - 1);
	const unsigned long long bit_chld = 1ull << (SIGCHLD - 1);
	EXPECT_EQ(status_mask(text, "SigBlk:"), bit_usr1) << text;
	EXPECT_NE(status_mask(text, "SigIgn:") & bit_chld, 0u) << text;
}

} // namespace

namespace {

/// A guest root, a layer directory with its tools, and the record that
/// start-up would have made up to the launch, with `exe` still to be set.
class LaunchBeforeFork : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *tool : { "toybox", "awk", "linker", "sh" })
			write_file(layer_ / (std::string("system/bin/") + tool), "", 0644);
		saved_layer_ = g_tessarfs;
		ASSERT_LT(layer_.path().size(), sizeof(g_tessarfs));
		strcpy(g_tessarfs, layer_.path().c_str());
	}
	void TearDown() override { strcpy(g_tessarfs, saved_layer_.c_str()); }

	/// Runs launch_process in a child, so that a launch that wrongly went
	/// on to fork could not take the test process with it. Returns its
	/// result, or 1 when it reported none or more than one.
	int launch_in_child(const std::string &exe)
	{
		int report[2];
		if (pipe(report) != 0)
			return 1;
		const pid_t child = fork();
		if (child < 0)
			return 1;
		if (child == 0) {
			close(report[0]);
			// The record is made here, so that it carries the child's pid.
			const GuestRoot guest(root_.path());
			Tracee *tracee = guest.tracee();
			int result = 1;
			if (guest.status() == 0) {
				tracee->exe = talloc_strdup(tracee, exe.c_str());
				char *const argv[] = { const_cast<char *>("prog"), nullptr };
				result = launch_process(tracee, argv);
			}
			(void)!write(report[1], &result, sizeof(result));
			_exit(0);
		}
		close(report[1]);
		int results[2];
		const ssize_t count = read(report[0], results, sizeof(results));
		close(report[0]);
		waitpid(child, nullptr, 0);
		return count == sizeof(int) ? results[0] : 1;
	}

	TempDir root_;
	TempDir layer_;
	ScopedLog log_;

private:
	std::string saved_layer_;
};

TEST_F(LaunchBeforeFork, FailuresEndTheLaunchWithTheirCode)
{
	// An ELF file without any loadable segment: nothing to place.
	elf_builder::Image empty;
	empty.type = ET_EXEC;
	empty.write(root_ / "bin/empty");
	testing_support::make_dirs(root_ / "bin/dir");

	struct Case {
		const char *exe;
		int status;
		size_t log_lines; ///< Progress lines written before the failure.
	};
	const Case cases[] = {
		// read() of a directory gives EISDIR, which the launch reports as EACCES.
		{ "/bin/dir", -EACCES, 0 },
		{ "/bin/missing", -ENOENT, 0 },
		// Refused at placement, after the plan was built.
		{ "/bin/empty", -ENOEXEC, 9 },
	};
	const auto log_lines = [this] {
		const std::string text = log_.text();
		return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
	};
	for (const Case &c : cases) {
		const size_t before = log_lines();
		CapturedFd err(2);
		EXPECT_EQ(launch_in_child(c.exe), c.status) << c.exe;
		EXPECT_EQ(err.finish(), "") << c.exe;
		EXPECT_EQ(log_lines() - before, c.log_lines) << c.exe;
	}

	const std::string log = log_.text();
	EXPECT_NE(log.find("launch_process -------------- host_path is " + root_.path() +
	                   "/bin/empty\n"),
	          std::string::npos)
		<< log;
	EXPECT_TRUE(
		log.ends_with("launch_process ----------------- compute_load_addresses ---------\n"))
		<< log;

	// The tools were made executable on the way, every time.
	for (const char *tool : { "toybox", "awk", "linker", "sh" }) {
		struct stat status;
		ASSERT_EQ(stat((layer_ / (std::string("system/bin/") + tool)).c_str(), &status), 0);
		EXPECT_EQ(status.st_mode & 07777, 0755u) << tool;
	}
}

} // namespace

namespace {

/// The environment a child has after setting both layer variables with
/// setenv, as the launcher's forked child used to: the reference for the
/// environment prepared in advance.
std::vector<std::string> environment_after_setenv(const char *library_path, const char *layer)
{
	int fds[2];
	if (pipe(fds) != 0)
		return {};
	const pid_t child = fork();
	if (child == 0) {
		close(fds[0]);
		setenv("LD_LIBRARY_PATH", library_path, 1);
		setenv("ANDROID_TESSAR_PATH", layer, 1);
		for (char **entry = environ; *entry != nullptr; entry++) {
			const size_t length = strlen(*entry) + 1;
			if (write(fds[1], *entry, length) != static_cast<ssize_t>(length))
				_exit(1);
		}
		_exit(0);
	}
	close(fds[1]);
	std::string text;
	char buffer[4096];
	ssize_t count;
	while ((count = read(fds[0], buffer, sizeof(buffer))) > 0)
		text.append(buffer, static_cast<size_t>(count));
	close(fds[0]);
	waitpid(child, nullptr, 0);

	std::vector<std::string> entries;
	for (size_t start = 0; start < text.size();) {
		const size_t end = text.find('\0', start);
		entries.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return entries;
}

struct EnvironmentCase {
	const char *name;
	const char *library_path; ///< Value of LD_LIBRARY_PATH before, or nullptr.
	const char *layer;        ///< Value of ANDROID_TESSAR_PATH before, or nullptr.
};

void PrintTo(const EnvironmentCase &c, std::ostream *os)
{
	testing_support::print_title(c.name, os);
}

class LoaderEnvironment : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(LoaderEnvironment, IsWhatSetenvMakesAndLeavesTheLaunchersAlone)
{
	const EnvironmentCase &c = GetParam();
	const ScopedEnv library("LD_LIBRARY_PATH", c.library_path);
	const ScopedEnv layer("ANDROID_TESSAR_PATH", c.layer);

	const std::vector<std::string> expected = environment_after_setenv("/layer/system/lib",
	                                                                   "/layer");
	void *context = talloc_new(nullptr);
	char **environment = loader_environment(context, "/layer/system/lib", "/layer");
	ASSERT_NE(environment, nullptr);
	std::vector<std::string> prepared;
	for (char **entry = environment; *entry != nullptr; entry++)
		prepared.push_back(*entry);
	EXPECT_EQ(prepared, expected);

	// The launcher's own environment is unchanged.
	const char *library_now = getenv("LD_LIBRARY_PATH");
	EXPECT_EQ(library_now != nullptr ? std::string(library_now) : std::string("(unset)"),
	          c.library_path != nullptr ? std::string(c.library_path) : std::string("(unset)"));
	talloc_free(context);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderEnvironment,
                         testing::Values(EnvironmentCase{ "NeitherSet", nullptr, nullptr },
                                         EnvironmentCase{ "LibraryPathSet", "/old/lib", nullptr },
                                         EnvironmentCase{ "BothSet", "/old/lib", "/old/layer" },
                                         EnvironmentCase{ "LayerSetEmpty", nullptr, "" }),
                         [](const testing::TestParamInfo<EnvironmentCase> &param) {
							 return std::string(param.param.name);
						 });

} // namespace

namespace {

/// One refused program: how the guest root is made, and what the load
/// script's construction says about it.
struct RefusalCase {
	const char *title;
	std::string exe; ///< Guest path of the program.
	void (*make)(const GuestRoot &root);
	int status;
	std::string file; ///< Guest path of the file named (its host path is expected).
	std::string text; ///< What the reason says.
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

elf_builder::Image program_with_interpreter(const std::string &interpreter)
{
	elf_builder::Image image = elf_builder::tiny_executable();
	image.segments.insert(image.segments.begin(), elf_builder::interp(interpreter));
	return image;
}

const RefusalCase refusal_cases[] = {
	{ "not an ELF file", "/bin/x",
	  [](const GuestRoot &root) { root.write("/bin/x", "just text\n"); }, -ENOEXEC, "/bin/x",
	  "not an ELF file" },
	{ "empty file", "/bin/x", [](const GuestRoot &root) { root.write("/bin/x", ""); }, -ENOEXEC,
	  "/bin/x", "not an ELF file" },
	{ "truncated header", "/bin/x",
	  [](const GuestRoot &root) {
		  root.write("/bin/x", elf_builder::tiny_executable().bytes().substr(0, 40));
	  },
	  -ENOEXEC, "/bin/x", "truncated ELF header" },
	{ "wrong class", "/bin/x",
	  [](const GuestRoot &root) {
		  std::string bytes = elf_builder::tiny_executable().bytes();
		  bytes[EI_CLASS] = 3;
		  root.write("/bin/x", bytes);
	  },
	  -ENOEXEC, "/bin/x", "ELF class or machine not supported" },
	{ "relocatable object", "/bin/x",
	  [](const GuestRoot &root) {
		  elf_builder::Image image = elf_builder::tiny_executable();
		  image.type = ET_REL;
		  image.write(root.host("/bin/x"));
	  },
	  -EINVAL, "/bin/x", "not an executable or shared object" },
	{ "huge program-header table", "/bin/x",
	  [](const GuestRoot &root) {
		  elf_builder::Image image = elf_builder::tiny_executable();
		  image.phnum = PN_XNUM;
		  image.write(root.host("/bin/x"));
	  },
	  -EOPNOTSUPP, "/bin/x", "unsupported program header table" },
	{ "program headers cut", "/bin/x",
	  [](const GuestRoot &root) {
		  elf_builder::Image image = elf_builder::tiny_executable();
		  image.phnum = 3;
		  image.size = 52 + 32 + 10;
		  image.write(root.host("/bin/x"));
	  },
	  -EOPNOTSUPP, "/bin/x", "truncated program header table" },
	{ "no loadable segment", "/bin/x",
	  [](const GuestRoot &root) {
		  elf_builder::Image image;
		  image.type = ET_EXEC;
		  image.write(root.host("/bin/x"));
	  },
	  -ENOEXEC, "/bin/x", "has no loadable segment" },
	{ "missing interpreter", "/bin/x",
	  [](const GuestRoot &root) {
		  program_with_interpreter(std::string("/lib/nosuch\0", 12)).write(root.host("/bin/x"));
	  },
	  -ENOENT, "/bin/x", "ELF interpreter '/lib/nosuch' not found" },
	{ "interpreter missing in an existing directory", "/bin/x",
	  [](const GuestRoot &root) {
		  program_with_interpreter(std::string("/bin/nosuch\0", 12)).write(root.host("/bin/x"));
	  },
	  -ENOENT, "/bin/x", "ELF interpreter '/bin/nosuch' not found" },
	{ "interpreter path through a file", "/bin/x",
	  [](const GuestRoot &root) {
		  program_with_interpreter(std::string("/bin/x/ld\0", 10)).write(root.host("/bin/x"));
	  },
	  -ENOTDIR, "/bin/x", "ELF interpreter '/bin/x/ld': Not a directory" },
	{ "interpreter not executable", "/bin/x",
	  [](const GuestRoot &root) {
		  program_with_interpreter(std::string("/lib/ld\0", 8)).write(root.host("/bin/x"));
		  elf_builder::tiny_executable().write(root.host("/lib/ld"), 0644);
	  },
	  -EACCES, "/bin/x", "ELF interpreter '/lib/ld' is not executable" },
	{ "interpreter is a directory", "/bin/x",
	  [](const GuestRoot &root) {
		  program_with_interpreter(std::string("/lib/dir\0", 9)).write(root.host("/bin/x"));
		  root.make_dir("/lib/dir");
	  },
	  -EISDIR, "/lib/dir", "is a directory" },
	{ "empty interpreter path", "/bin/x",
	  [](const GuestRoot &root) {
		  program_with_interpreter(std::string("\0", 1)).write(root.host("/bin/x"));
	  },
	  -ENOEXEC, "/bin/x", "empty ELF interpreter path" },
	{ "two interpreters", "/bin/x",
	  [](const GuestRoot &root) {
		  elf_builder::Image image = program_with_interpreter(std::string("/lib/ld\0", 8));
		  image.segments.insert(image.segments.begin(),
	                            elf_builder::interp(std::string("/lib/ld\0", 8)));
		  image.write(root.host("/bin/x"));
		  elf_builder::tiny_executable().write(root.host("/lib/ld"));
	  },
	  -EINVAL, "/bin/x", "more than one ELF interpreter" },
	{ "interpreter without loadable segment", "/bin/x",
	  [](const GuestRoot &root) {
		  program_with_interpreter(std::string("/lib/ld\0", 8)).write(root.host("/bin/x"));
		  elf_builder::Image empty;
		  empty.type = ET_DYN;
		  empty.write(root.host("/lib/ld"));
	  },
	  -ENOEXEC, "/lib/ld", "has no loadable segment" },
	// A directory fails at its first read, and the launch calls that a
	// permission problem.
	{ "program is a directory", "/bin/dir",
	  [](const GuestRoot &root) { root.make_dir("/bin/dir"); }, -EACCES, "/bin/dir",
	  "is a directory" },
	{ "program not executable", "/bin/x",
	  [](const GuestRoot &root) {
		  elf_builder::tiny_executable().write(root.host("/bin/x"), 0644);
	  },
	  -EACCES, "/bin/x", "not executable" },
	// Whatever becomes of the interpreter, a script is not launched.
	{ "script", "/bin/x",
	  [](const GuestRoot &root) {
		  root.write("/bin/x", "#!/bin/sh\necho hi\n");
		  elf_builder::tiny_executable().write(root.host("/bin/sh"));
	  },
	  -ESRCH, "/bin/x", "#! scripts are not launched" },
	{ "script without interpreter", "/bin/x",
	  [](const GuestRoot &root) { root.write("/bin/x", "#!/bin/nosuch\n"); }, -ENOENT, "/bin/x",
	  "#! scripts are not launched" },
};

char *const empty_argv[] = { nullptr };

class BuildLoadScriptRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(BuildLoadScriptRefusal, RecordsTheFileAndTheReason)
{
	const RefusalCase &c = GetParam();
	GuestRoot root;
	ASSERT_EQ(root.status(), 0);
	c.make(root);
	Tracee *tracee = root.tracee();
	tracee->exe = talloc_strdup(tracee, c.exe.c_str());

	PUX_DGRAM datagram = {};
	LoadRefusal reason = {};
	CapturedFd err(2); // the program-header warnings are not what is tested here
	const int status = build_load_script(tracee, empty_argv, &datagram, &reason);
	(void)err.finish();

	// A script's argument vector is read with process_vm_readv, which the
	// emulator may not offer: the script fails with ENOSYS then, for the
	// same reason.
	if (!(c.status == -ESRCH && status == -ENOSYS && testing_support::under_emulation())) {
		EXPECT_EQ(status, c.status) << strerror(-status);
	}
	EXPECT_EQ(datagram.bytes, nullptr);
	EXPECT_EQ(std::string(reason.file), root.host(c.file));
	char text[2 * PATH_MAX];
	describe_refusal(reason, text, sizeof(text));
	EXPECT_EQ(std::string(text), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildLoadScriptRefusal, testing::ValuesIn(refusal_cases));

TEST(BuildLoadScript, RecordsNothingWhenTheScriptIsBuilt)
{
	GuestRoot root;
	ASSERT_EQ(root.status(), 0);
	elf_builder::tiny_executable().write(root.host("/bin/x"));
	Tracee *tracee = root.tracee();
	tracee->exe = talloc_strdup(tracee, "/bin/x");

	PUX_DGRAM datagram = {};
	LoadRefusal reason = {};
	char *const argv[] = { const_cast<char *>("x"), nullptr };
	EXPECT_EQ(build_load_script(tracee, argv, &datagram, &reason), 0);
	EXPECT_EQ(reason.kind, REFUSAL_NONE);
	ASSERT_NE(datagram.bytes, nullptr);
	EXPECT_EQ(load_le32(datagram.bytes + LOAD_SCRIPT_SIZE_OFFSET), datagram.size);
}

} // namespace

namespace {

TEST(LoaderEnvironmentView, DescriptorNamedTheWaySetenvNamesIt)
{
	// Replaced where it stands, or added last.
	for (const char *before : { static_cast<const char *>(nullptr), "99" }) {
		SCOPED_TRACE(before != nullptr ? before : "(unset)");
		const ScopedEnv view("TSLAYER_VIEW_FD", before);
		std::vector<std::string> expected = environment_after_setenv("/layer/system/lib", "/layer");
		const auto existing = std::find(expected.begin(), expected.end(), "TSLAYER_VIEW_FD=99");
		if (existing != expected.end())
			*existing = "TSLAYER_VIEW_FD=7";
		else
			expected.push_back("TSLAYER_VIEW_FD=7");

		void *context = talloc_new(nullptr);
		char **environment = loader_environment(context, "/layer/system/lib", "/layer", 7);
		ASSERT_NE(environment, nullptr);
		std::vector<std::string> prepared;
		for (char **entry = environment; *entry != nullptr; entry++)
			prepared.push_back(*entry);
		EXPECT_EQ(prepared, expected);
		talloc_free(context);
	}
}

TEST(LoaderEnvironmentTrap, TheLaunchersSwitchOverridesTheInheritedOne)
{
	// A TSLAYER_TRAP the user's environment holds must not decide: the
	// launcher's own setting replaces it where it stands.
	for (const char *before : { static_cast<const char *>(nullptr), "1", "0" }) {
		for (const char *wanted : { "1", "0" }) {
			SCOPED_TRACE(std::string(before != nullptr ? before : "(unset)") + " -> " + wanted);
			const ScopedEnv trap("TSLAYER_TRAP", before);
			void *context = talloc_new(nullptr);
			char **environment = loader_environment(context, "/l/system/lib", "/l", -1, wanted);
			ASSERT_NE(environment, nullptr);
			int found = 0;
			for (char **entry = environment; *entry != nullptr; entry++) {
				if (strncmp(*entry, "TSLAYER_TRAP=", 13) == 0) {
					EXPECT_STREQ(*entry + 13, wanted);
					found++;
				}
			}
			EXPECT_EQ(found, 1);
			talloc_free(context);
		}
	}
}

struct TranslationCase {
	const char *title;
	bool option;
	const char *variable; ///< BRISEL_NO_TRANSLATE, nullptr: unset.
	bool translated;
};

TEST(TranslationWanted, UnlessTheOptionOrTheVariableSaysNo)
{
	const TranslationCase cases[] = {
		{ "default", false, nullptr, true },
		{ "option", true, nullptr, false },
		{ "variable set", false, "1", false },
		{ "variable set to a word", false, "yes", false },
		{ "variable empty", false, "", true },
		{ "variable zero", false, "0", true },
		{ "option wins over zero", true, "0", false },
	};
	for (const TranslationCase &c : cases) {
		SCOPED_TRACE(c.title);
		const ScopedEnv variable("BRISEL_NO_TRANSLATE", c.variable);
		testing_support::TestTracee tracee;
		tracee->untranslated = c.option;
		EXPECT_EQ(translation_wanted(tracee.get()), c.translated);
	}
}

/// Ignores SIGPIPE while it lives, as the launcher does.
class IgnoredPipeSignal {
public:
	IgnoredPipeSignal()
	{
		struct sigaction ignore = {};
		ignore.sa_handler = SIG_IGN;
		sigaction(SIGPIPE, &ignore, &previous_);
	}
	~IgnoredPipeSignal() { sigaction(SIGPIPE, &previous_, nullptr); }
	IgnoredPipeSignal(const IgnoredPipeSignal &) = delete;
	IgnoredPipeSignal &operator=(const IgnoredPipeSignal &) = delete;

private:
	struct sigaction previous_ = {};
};

/// Waits up to 20 seconds for `pid` to end; kills it after that and
/// returns -1.
int wait_briefly(pid_t pid)
{
	for (int i = 0; i < 2000; i++) {
		int status = 0;
		if (waitpid(pid, &status, WNOHANG) == pid)
			return status;
		usleep(10000);
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	return -1;
}

std::vector<uint8_t> pattern_bytes(size_t size)
{
	std::vector<uint8_t> bytes(size);
	for (size_t i = 0; i < size; i++)
		bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
	return bytes;
}

TEST(ViewPipe, LoaderInheritsTheReadEndOnlyAndGetsAViewLargerThanThePipe)
{
	const IgnoredPipeSignal ignored;
	testing_support::TempDir dir("brisel-view-pipe");
	const std::string out = dir / "view";
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	UniqueFd read_end(fds[0]);
	UniqueFd write_end(fds[1]);
	void *context = talloc_new(nullptr);
	char **environment = loader_environment(context, "/l/system/lib", "/l", read_end.get());
	ASSERT_NE(environment, nullptr);
	// The "loader" copies the view from the descriptor it was told of; it
	// sees the end only if the write end did not come along.
	const char *argv[] = { "sh", "-c", "cat <&\"$TSLAYER_VIEW_FD\" > \"$0\"", out.c_str(),
		                   nullptr };
	const SpawnResult spawn = spawn_layer_loader("/bin/sh", const_cast<char *const *>(argv),
	                                             environment, read_end.get());
	talloc_free(context);
	ASSERT_EQ(spawn.outcome, SpawnResult::STARTED) << strerror(spawn.error);
	read_end.reset();

	const std::vector<uint8_t> view = pattern_bytes(300 * 1024);
	EXPECT_EQ(write_view(write_end.get(), view.data(), view.size(), spawn.child), 0);
	write_end.reset();
	const int status = wait_briefly(spawn.child);
	ASSERT_NE(status, -1)
		<< "the loader never saw the end of the view: the write end leaked into it";
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(testing_support::read_file(out), std::string(view.begin(), view.end()));
}

TEST(ViewPipe, LoaderThatEndedMakesTheWriteFailWithoutASignal)
{
	const IgnoredPipeSignal ignored;
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	UniqueFd read_end(fds[0]);
	UniqueFd write_end(fds[1]);
	const char *argv[] = { "sh", "-c", "exit 3", nullptr };
	const SpawnResult spawn = spawn_layer_loader("/bin/sh", const_cast<char *const *>(argv),
	                                             environ, read_end.get());
	ASSERT_EQ(spawn.outcome, SpawnResult::STARTED) << strerror(spawn.error);
	read_end.reset();

	const std::vector<uint8_t> view = pattern_bytes(300 * 1024);
	EXPECT_EQ(write_view(write_end.get(), view.data(), view.size(), spawn.child), -EPIPE);
	// The loader is left for the hand-off to reap and report.
	const int status = wait_briefly(spawn.child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

} // namespace
