#include "tracee/layer_directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/support.h"

using testing_support::CapturedFd;
using testing_support::TempDir;
using testing_support::TestTracee;
using testing_support::write_file;

namespace {

TEST(SetExecutePermissions, AddsTheMissingExecuteBitsAndWarnsPerFailure)
{
	struct Case {
		mode_t before;
		mode_t after;
	};
	const Case cases[] = {
		{ 0644, 0755 },
		{ 0600, 0711 },
		{ 0700, 0711 },
		{ 0000, 0111 },
		{ 0740, 0751 },
		// Set-id and sticky bits stay.
		{ 04750, 04751 },
		{ 02644, 02755 },
		{ 01600, 01711 },
		{ 06700, 06711 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.before));
		TempDir layer;
		for (const char *name : { "toybox", "awk", "sh" }) {
			write_file(layer / "system/bin/" + name, "", 0600);
			ASSERT_EQ(chmod((layer / "system/bin/" + name).c_str(), c.before), 0);
		}
		// "linker" is missing.

		CapturedFd err(2);
		setExecutePermissions(layer.path().c_str());
		EXPECT_EQ(err.finish(), "Warning: Failed to set execute permission for " + layer.path() +
		                            "/system/bin/linker: No such file or directory\n");

		for (const char *name : { "toybox", "awk", "sh" })
			EXPECT_EQ(testing_support::mode_of(layer / "system/bin/" + name) & 07777, c.after)
				<< name;
	}
}

TEST(SetExecutePermissions, ToolsWithEveryExecuteBitAreNotChanged)
{
	// A change, even to the same mode, would give the file a new status
	// change time.
	TempDir layer;
	const mode_t modes[] = { 0755, 0711, 04711, 0777 };
	for (size_t i = 0; i < std::size(criticalFiles); i++) {
		write_file(layer / "system/bin/" + criticalFiles[i], "", 0600);
		ASSERT_EQ(chmod((layer / "system/bin/" + criticalFiles[i]).c_str(), modes[i]), 0);
	}
	struct stat before[std::size(criticalFiles)];
	for (size_t i = 0; i < std::size(criticalFiles); i++)
		ASSERT_EQ(lstat((layer / "system/bin/" + criticalFiles[i]).c_str(), &before[i]), 0);
	// Beyond the granularity of the file-system clock.
	usleep(30 * 1000);

	CapturedFd err(2);
	setExecutePermissions(layer.path().c_str());
	EXPECT_EQ(err.finish(), "");

	for (size_t i = 0; i < std::size(criticalFiles); i++) {
		struct stat after;
		ASSERT_EQ(lstat((layer / "system/bin/" + criticalFiles[i]).c_str(), &after), 0);
		EXPECT_EQ(after.st_mode & 07777, modes[i]) << criticalFiles[i];
		EXPECT_EQ(after.st_ctim.tv_sec, before[i].st_ctim.tv_sec) << criticalFiles[i];
		EXPECT_EQ(after.st_ctim.tv_nsec, before[i].st_ctim.tv_nsec) << criticalFiles[i];
	}
}

TEST(SetExecutePermissions, LinksBelowTheLayerDirectoryAreNeverFollowed)
{
	// The tools lie outside the layer, reached through a link at each place
	// in "system/bin/<tool>" in turn; none of them may change, and nothing
	// is said.
	struct Case {
		const char *title;
		const char *link; ///< The link in the layer, to the same path below `outside`.
		bool relative;    ///< Whether its text is relative rather than absolute.
	};
	const Case cases[] = {
		{ "system", "system", false },
		{ "bin", "system/bin", false },
		{ "system, a relative link", "system", true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.title);
		TempDir layer;
		TempDir outside;
		for (const char *name : criticalFiles)
			write_file(outside / "system/bin/" + name, "", 0600);
		if (std::string(c.link) != "system")
			testing_support::make_dirs(layer / "system");
		const std::string outside_name = outside.path().substr(outside.path().rfind('/') + 1);
		testing_support::make_link(c.relative ? "../" + outside_name + "/" + c.link
		                                      : outside / c.link,
		                           layer / c.link);
		ASSERT_EQ(testing_support::mode_of(layer / "system/bin/sh") & 07777, 0600u)
			<< "the link leads elsewhere";

		CapturedFd err(2);
		setExecutePermissions(layer.path().c_str());
		EXPECT_EQ(err.finish(), "");
		for (const char *name : criticalFiles)
			EXPECT_EQ(testing_support::mode_of(outside / "system/bin/" + name) & 07777, 0600u)
				<< name;
	}
}

TEST(SetExecutePermissions, TheLayerDirectoryItselfIsTakenAsGiven)
{
	// Named through a link, or relative to the working directory: the user
	// named it, and its tools are changed.
	TempDir base;
	const std::string real = base / "real-layer";
	for (const char *name : criticalFiles)
		write_file(real + "/system/bin/" + name, "", 0644);
	testing_support::make_link("real-layer", base / "layer-link");

	const std::string names[] = { base / "layer-link", "real-layer", "./layer-link/" };
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		for (const char *tool : criticalFiles)
			ASSERT_EQ(chmod((real + "/system/bin/" + tool).c_str(), 0644), 0);
		const testing_support::ScopedCwd cwd(base.path());
		CapturedFd err(2);
		setExecutePermissions(name.c_str());
		EXPECT_EQ(err.finish(), "");
		for (const char *tool : criticalFiles)
			EXPECT_EQ(testing_support::mode_of(real + "/system/bin/" + tool) & 07777, 0755u)
				<< tool;
	}

	// A layer directory that is not there: one warning per tool.
	CapturedFd err(2);
	setExecutePermissions((base / "missing").c_str());
	std::string expected;
	for (const char *tool : criticalFiles)
		expected += "Warning: Failed to set execute permission for " + base / "missing" +
		            "/system/bin/" + tool + ": No such file or directory\n";
	EXPECT_EQ(err.finish(), expected);
}

TEST(SetExecutePermissions, TooLongPathIsNeverCut)
{
	// A layer directory whose tool paths are exactly 1024 characters long:
	// cut to the buffer, "<layer>/system/bin/toybox" would become
	// "<layer>/system/bin/toybo", which exists here and must stay untouched.
	TempDir base;
	const size_t tail = std::string("/system/bin/toybox").size();
	std::string layer = base.path();
	while (layer.size() + tail < 1024) {
		const size_t room = 1024 - tail - layer.size() - 1;
		layer += "/" + std::string(std::min<size_t>(room, 200), 'd');
	}
	ASSERT_EQ(layer.size() + tail, 1024u);
	write_file(layer + "/system/bin/toybo", "", 0600);

	CapturedFd err(2);
	setExecutePermissions(layer.c_str());
	std::string expected;
	for (const char *name : { "toybox", "awk", "linker", "sh" }) {
		const std::string path = layer + "/system/bin/" + name;
		if (path.size() < 1024) {
			expected += "Warning: Failed to set execute permission for " + path +
			            ": No such file or directory\n";
		} else {
			expected += "Warning: Failed to set execute permission for " + path +
			            ": File name too long\n";
		}
	}
	EXPECT_EQ(err.finish(), expected);

	struct stat status;
	ASSERT_EQ(stat((layer + "/system/bin/toybo").c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(SetExecutePermissions, LinksAreLeftAloneWithoutAWord)
{
	// "sh" leads out of the layer, to a file that is nobody's tool; "awk"
	// leads to "toybox", which is changed as itself; "linker" is a link
	// that leads nowhere.
	TempDir layer;
	TempDir outside;
	write_file(outside / "secret", "", 0600);
	write_file(layer / "system/bin/toybox", "", 0644);
	ASSERT_EQ(symlink((outside / "secret").c_str(), (layer / "system/bin/sh").c_str()), 0);
	ASSERT_EQ(symlink("toybox", (layer / "system/bin/awk").c_str()), 0);
	ASSERT_EQ(symlink("nowhere", (layer / "system/bin/linker").c_str()), 0);

	CapturedFd err(2);
	setExecutePermissions(layer.path().c_str());
	EXPECT_EQ(err.finish(), "");

	struct stat status;
	ASSERT_EQ(stat((outside / "secret").c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0600u);
	ASSERT_EQ(stat((layer / "system/bin/toybox").c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST(MakeLayerPaths, BuildsBothOrRefusesWhatDoesNotFit)
{
	struct Case {
		size_t length;
		bool fits;
	};
	// "<layer>/system/lib" is the longer of the two paths: 11 characters
	// after the layer directory, at most 255 in all.
	const Case cases[] = {
		{ 0, true }, { 100, true }, { 244, true }, { 245, false }, { 1023, false }
	};
	TestTracee tracee;
	for (const Case &c : cases) {
		const std::string layer = "/" + std::string(c.length == 0 ? 0 : c.length - 1, 'x');
		const std::string directory = c.length == 0 ? std::string() : layer;
		LayerPaths paths;
		CapturedFd err(2);
		const int status = make_layer_paths(tracee, directory.c_str(), &paths);
		const std::string text = err.finish();
		if (c.fits) {
			EXPECT_EQ(status, 0) << c.length;
			EXPECT_EQ(text, "") << c.length;
			EXPECT_EQ(std::string(paths.loader), directory + "/tslayer");
			EXPECT_EQ(std::string(paths.library), directory + "/system/lib");
		} else {
			EXPECT_EQ(status, -ENAMETOOLONG) << c.length;
			EXPECT_EQ(text, "brisel error: layer directory too long: library path \"" + directory +
			                    "/system/lib\" exceeds 255 characters\n")
				<< c.length;
		}
	}
}

} // namespace
