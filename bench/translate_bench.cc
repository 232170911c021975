// The path walk against the machine's own: translate_path of a guest path
// under a root binding (and 20 or 200 further bindings that do not cover
// it) side by side with realpath(3) of the same host path, which walks the
// same components with the same links in the kernel's dentry cache.
//
// Names: translate/depth:D/links:L/bindings:B and realpath/depth:D/links:L;
// bench/run divides the first by the second of the same depth and links.

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "path/path.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::TempDir;
using testing_support::TestTracee;

namespace {

/// Whether any figure could not be measured: the exit status tells.
bool any_failure = false;

void fail(benchmark::State &state, const char *why)
{
	any_failure = true;
	state.SkipWithError(why);
}

constexpr int MAX_DEPTH = 12;

/// The guest root: directories x1/x2/.../x12, and beside every x<i> a
/// relative link y<i> -> x<i>; mnt/b<k> for the further bindings, whose host
/// sides are hosts/h<k>.
struct Tree {
	TempDir dir{ "brisel-bench-tree" };
	std::string root = dir / "root";

	Tree()
	{
		std::string path = root;
		for (int i = 1; i <= MAX_DEPTH; i++) {
			const std::string number = std::to_string(i);
			const std::string directory = path + "/x" + number;
			const std::string link = path + "/y" + number;
			std::string target = "x";
			target += number;
			testing_support::make_dirs(directory);
			testing_support::make_link(target, link);
			path = directory;
		}
	}
};

Tree &tree()
{
	static Tree instance;
	return instance;
}

/// The guest path of `depth` components; with `links`, two of them are the
/// link names, at a third and two thirds of the way.
std::string guest_path(int depth, int links)
{
	std::string path;
	for (int i = 1; i <= depth; i++) {
		const bool link = links > 0 && (i == depth / 3 || i == 2 * depth / 3);
		path += link ? "/y" : "/x";
		path += std::to_string(i);
	}
	return path;
}

/// `count` further bindings that do not cover the measured paths: host
/// sides hosts/h<k>, guest sides /mnt/b<k>, both made here.
std::vector<std::pair<std::string, std::string>> further_bindings(int count)
{
	std::vector<std::pair<std::string, std::string>> bindings;
	for (int k = 0; k < count; k++) {
		const std::string host = tree().dir / ("hosts/h" + std::to_string(k));
		const std::string guest = "/mnt/b" + std::to_string(k);
		testing_support::make_dirs(host);
		testing_support::make_dirs(tree().root + guest);
		bindings.emplace_back(host, guest);
	}
	return bindings;
}

void translate(benchmark::State &state, int depth, int links, int bindings)
{
	TestTracee tracee;
	tracee.set_cwd("/");
	if (tracee.bind(tree().root, further_bindings(bindings)) != 0)
		abort();
	const std::string guest = guest_path(depth, links);
	char expected[PATH_MAX];
	if (realpath((tree().root + guest).c_str(), expected) == nullptr) {
		fail(state, "realpath of the host path failed");
		return;
	}

	char result[PATH_MAX];
	// The result must be the host path realpath finds, or the comparison
	// would measure something else.
	if (translate_path(tracee, result, guest.c_str(), true) != 0 || strcmp(result, expected) != 0) {
		fail(state, "translate_path did not give the host path");
		return;
	}
	for (auto _ : state) {
		const int status = translate_path(tracee, result, guest.c_str(), true);
		benchmark::DoNotOptimize(status);
		benchmark::DoNotOptimize(result);
	}
}

void host_realpath(benchmark::State &state, int depth, int links)
{
	const std::string host = tree().root + guest_path(depth, links);
	char result[PATH_MAX];
	for (auto _ : state) {
		const char *resolved = realpath(host.c_str(), result);
		benchmark::DoNotOptimize(resolved);
		benchmark::DoNotOptimize(result);
	}
}

} // namespace

int main(int argc, char **argv)
{
	// --smoke: one iteration of each figure, so that CI only sees that the
	// benchmarks build and run.
	bool smoke = false;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--smoke") == 0) {
			smoke = true;
			for (int j = i; j < argc; j++)
				argv[j] = argv[j + 1];
			argc--;
			break;
		}
	}
	for (const int depth : { 4, 12 }) {
		for (const int links : { 0, 2 }) {
			const std::string suffix = "/depth:" + std::to_string(depth) +
			                           "/links:" + std::to_string(links);
			auto *floor = benchmark::RegisterBenchmark(("realpath" + suffix).c_str(), host_realpath,
			                                           depth, links);
			if (smoke)
				floor->Iterations(1);
			for (const int bindings : { 0, 20, 200 }) {
				auto *ours = benchmark::RegisterBenchmark(
					("translate" + suffix + "/bindings:" + std::to_string(bindings)).c_str(),
					translate, depth, links, bindings);
				if (smoke)
					ours->Iterations(1);
			}
		}
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	tree();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return any_failure ? 1 : 0;
}
