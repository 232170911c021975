// The view's bytes: what the launcher's builder (tracee/view.h) writes, the
// loader's parser (contract/view.h) gives back field for field, and the parser
// refuses every byte out of place.

#include "contract/view.h"

#include <gtest/gtest.h>
#include <talloc.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "extension/fake_id0/fake_id0.h"
#include "extension/kompat/kompat.h"
#include "support/support.h"
#include "tracee/view.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// Everything a view says, owned by the test; source() points into it.
struct ViewCase {
	// Keeps the title pointer as given, without a copy; every title passed here is a string
	// literal, so it outlives the case.
	explicit ViewCase(const char *name) : title(name) {}

	const char *title;
	// These defaults already make a view the builder accepts: an absolute root, both working
	// directories and a layer directory. Each case changes only what it tests.
	std::string root = "/data/rootfs";
	std::string cwd_guest = "/";
	std::string cwd_host = "/data/rootfs";
	std::string layer = "/data/layer";
	bool has_glue = false;
	std::string glue;
	bool has_temp = false;
	std::string temp;
	// Two lists, indexed by side as the parsed view.bindings is. Each pair holds the host path
	// first and the guest path second, and the round trip checks that the order within each list
	// is kept.
	std::vector<std::pair<std::string, std::string>> bindings[2]; ///< host, guest
	bool has_kompat = false;
	KompatConfig kompat = {};
	bool has_identity = false;
	FakeId0Config identity = {};
	bool has_link2symlink = false;
	std::string link2symlink_dir;
	bool has_hidden_files = false;
	bool has_fix_symlink_size = false;
	bool has_mute_setxid = false;
	bool has_tcsetsf2tcsets = false;
	// Read back and compared only when has_tcsetsf2tcsets is set.
	uint32_t tcsets_request = VIEW_TCSETS;
	bool has_memfd = false;
	std::string memfd_pattern;
	bool has_port_switch = false;

	// Storage for the ViewBindingSource arrays that source() hands out. It is mutable so a const
	// case can rebuild it, and it is rebuilt on every call, which leaves the pointers of any
	// earlier ViewSource of this case dangling.
	mutable std::vector<ViewBindingSource> lists[2];

	// Every pointer in the result points into this object, so the ViewSource is good only while
	// the case lives and until the next call. An absent glue or temp becomes null.
	// link2symlink_dir and memfd_pattern always point at a string, empty when unset, and only the
	// has_ flags say whether they count.
	ViewSource source() const
	{
		ViewSource source = {};
		source.root = root.c_str();
		source.cwd_guest = cwd_guest.c_str();
		source.cwd_host = cwd_host.c_str();
		source.layer = layer.c_str();
		source.glue = has_glue ? glue.c_str() : nullptr;
		source.temp = has_temp ? temp.c_str() : nullptr;
		for (int side = 0; side < 2; side++) {
			// Cleared first, so calling source() twice does not double the bindings.
			lists[side].clear();
			for (const auto &[host, guest] : bindings[side])
				lists[side].push_back(ViewBindingSource{ host.c_str(), guest.c_str() });
			// An empty list may give a null data() pointer; the count of 0 is what tells the
			// builder there is nothing to read.
			source.bindings[side] = lists[side].data();
			source.binding_count[side] = static_cast<uint32_t>(lists[side].size());
		}
		// kompat and identity are passed by address, and only when switched on; a null pointer is
		// how the builder learns they are absent.
		source.kompat = has_kompat ? &kompat : nullptr;
		source.identity = has_identity ? &identity : nullptr;
		source.has_link2symlink = has_link2symlink;
		source.link2symlink_dir = link2symlink_dir.c_str();
		source.has_hidden_files = has_hidden_files;
		source.has_fix_symlink_size = has_fix_symlink_size;
		source.has_mute_setxid = has_mute_setxid;
		source.has_tcsetsf2tcsets = has_tcsetsf2tcsets;
		source.tcsets_request = tcsets_request;
		source.has_memfd = has_memfd;
		source.memfd_pattern = memfd_pattern.c_str();
		source.has_port_switch = has_port_switch;
		return source;
	}
};

// Lets gtest show the case's title instead of its raw bytes when a parameterised test fails.
void PrintTo(const ViewCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

/// Builds the view of `c`; fails the test when the builder refuses it.
Bytes built(const ViewCase &c)
{
	// The builder allocates the view under this context. The bytes are copied out before the
	// context is freed, so the returned vector owns them.
	void *context = talloc_new(nullptr);
	uint8_t *bytes = nullptr;
	size_t size = 0;
	const int status = build_view(context, c.source(), &bytes, &size);
	// The builder returns 0 or a negative errno, hence strerror of its negation.
	EXPECT_EQ(status, 0) << strerror(-status);
	Bytes result;
	// A refused build leaves the result empty, and callers assert against that.
	if (status == 0)
		result.assign(bytes, bytes + size);
	talloc_free(context);
	return result;
}

std::string text(const ViewText &t)
{
	// A null text fails here and returns a placeholder, so the comparison that follows also fails
	// with readable output.
	EXPECT_NE(t.text, nullptr);
	if (t.text == nullptr)
		return "(absent)";
	// strlen equal to the stored length means the first NUL sits exactly at the end: there is none
	// inside the text and there is one right after it.
	EXPECT_EQ(strlen(t.text), t.length);
	return std::string(t.text, t.length);
}

/// Many bindings, some with paths of the longest length a path may have.
ViewCase many_bindings()
{
	ViewCase c{ "many bindings, some of the longest paths" };
	// Three of the 300 bindings (i = 7, 107 and 207) are padded to VIEW_TEXT_MAX - 1 characters,
	// leaving room for exactly the NUL. For example, "/host/7" has 7 characters and gains
	// VIEW_TEXT_MAX - 8 letters.
	for (int i = 0; i < 300; i++) {
		std::string host = "/host/" + std::to_string(i);
		std::string guest = "/guest/" + std::to_string(i);
		if (i % 100 == 7) {
			host.append(VIEW_TEXT_MAX - 1 - host.size(), 'h');
			guest.append(VIEW_TEXT_MAX - 1 - guest.size(), 'g');
		}
		c.bindings[0].emplace_back(host, guest);
		// Inserting at the front makes the second list hold the same pairs in reverse order. A
		// parser that read one list twice, or mixed up the two lists, fails the comparison.
		c.bindings[1].insert(c.bindings[1].begin(), { host, guest });
	}
	return c;
}

ViewCase with_kompat(const char *title, int32_t hwcap)
{
	ViewCase c{ title };
	c.has_kompat = true;
	// Two distinct releases, so a mix-up between the actual and the virtual release shows.
	c.kompat.actual_release = 0x050a00;
	c.kompat.virtual_release = 0x060100;
	strcpy(c.kompat.utsname.sysname, "Linux");
	strcpy(c.kompat.utsname.nodename, "localhost");
	strcpy(c.kompat.utsname.release, "6.1.0-brisel");
	strcpy(c.kompat.utsname.version, "#1 SMP");
	// A field of 64 characters: its NUL is the last of its 65 bytes.
	memset(c.kompat.utsname.machine, 'm', UTSNAME_FIELD_SIZE - 1);
	// The case "without a hardware word" passes -1; the round trip checks only that the value
	// comes back unchanged.
	c.kompat.hwcap = hwcap;
	return c;
}

std::vector<ViewCase> round_trip_cases()
{
	std::vector<ViewCase> cases;
	// Each case switches on one feature or one combination; the last switches on every extension
	// at once, with short or empty texts.
	ViewCase bare{ "no bindings, no extension, empty layer directory" };
	// An empty layer path must come back as an empty text, not as an absent one.
	bare.layer = "";
	cases.push_back(bare);
	ViewCase one{ "one binding, guest working directory below it" };
	one.cwd_guest = "/usr";
	one.cwd_host = "/data/rootfs/usr";
	one.bindings[0] = { { "/data/rootfs", "/" } };
	one.bindings[1] = one.bindings[0];
	cases.push_back(one);
	ViewCase glue{ "glue root and its bindings" };
	glue.has_glue = true;
	glue.glue = "/tmp/brisel-glue-x1";
	glue.bindings[0] = { { "/proc", "/proc" },
		                 { "/tmp/brisel-glue-x1", "/dev" },
		                 { "/data/rootfs", "/" } };
	// The second list holds the same bindings in another order, so each list is checked on its
	// own.
	glue.bindings[1] = { { "/tmp/brisel-glue-x1", "/dev" },
		                 { "/proc", "/proc" },
		                 { "/data/rootfs", "/" } };
	cases.push_back(glue);
	cases.push_back(many_bindings());
	cases.push_back(with_kompat("kernel identity with a hardware word", 0x1234));
	cases.push_back(with_kompat("kernel identity without a hardware word", -1));
	ViewCase identity{ "faked identity" };
	identity.has_identity = true;
	// Nine distinct values, one per field, so a field read from the wrong word shows. 0xfffffffe
	// reaches near the top of the 32-bit range, and 07777 is the largest umask the parser accepts.
	identity.identity = FakeId0Config{ 1, 2, 3, 4, 5, 6, 7, 0xfffffffe, 07777 };
	cases.push_back(identity);
	ViewCase temp{ "faked root with the temporary base of its journal" };
	temp.has_identity = true;
	temp.identity = FakeId0Config{ 0, 0, 0, 0, 0, 0, 0, 0, 022 };
	temp.has_temp = true;
	temp.temp = "/data/local/tmp/brisel base";
	temp.has_glue = true;
	temp.glue = "/tmp/brisel-glue-x2";
	cases.push_back(temp);
	ViewCase l2s{ "link2symlink with its directory" };
	l2s.has_link2symlink = true;
	l2s.link2symlink_dir = "/data/l2s";
	cases.push_back(l2s);
	// The directory stays an empty string: the switch is on, and its text must come back empty.
	ViewCase l2s_unset{ "link2symlink without GORVE_L2S_DIR" };
	l2s_unset.has_link2symlink = true;
	cases.push_back(l2s_unset);
	ViewCase switches{ "the four switches" };
	switches.has_hidden_files = switches.has_fix_symlink_size = switches.has_mute_setxid =
		switches.has_port_switch = true;
	cases.push_back(switches);
	ViewCase tcsetsw{ "tcsetsf2tcsetsw" };
	tcsetsw.has_tcsetsf2tcsets = true;
	tcsetsw.tcsets_request = VIEW_TCSETSW;
	cases.push_back(tcsetsw);
	ViewCase memfd{ "memfd pattern of an odd length" };
	memfd.has_memfd = true;
	memfd.memfd_pattern = "/dev/ashmem*";
	cases.push_back(memfd);
	ViewCase all = with_kompat("every extension at once", 7);
	all.has_identity = true;
	all.identity = FakeId0Config{ 0, 0, 0, 0, 0, 0, 0, 0, 022 };
	all.has_link2symlink = all.has_hidden_files = all.has_fix_symlink_size = all.has_mute_setxid =
		all.has_tcsetsf2tcsets = all.has_memfd = all.has_port_switch = true;
	all.link2symlink_dir = "/l";
	all.has_temp = true;
	all.temp = "/t";
	// An empty pattern with its record present is the shortest text a record carries.
	all.memfd_pattern = "";
	// Only one list gets a binding here; the other side must come back with a count of 0.
	all.bindings[0] = { { "/a", "/b" } };
	cases.push_back(all);
	return cases;
}

class ViewRoundTrip : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewRoundTrip, ParsedAsBuilt)
{
	const ViewCase &c = GetParam();
	// built() has already reported any refusal; an empty result stops the test before the header
	// is read.
	const Bytes bytes = built(c);
	ASSERT_FALSE(bytes.empty());
	// Records are padded so the whole view is a multiple of 4 bytes, and the word at header offset
	// 8 holds the view's total size.
	EXPECT_EQ(bytes.size() % 4, 0u);
	EXPECT_EQ(load_le32(bytes.data() + 8), bytes.size());

	View view;
	ViewError error = {};
	// On refusal the parser fills error with a message and the byte offset where it stopped.
	ASSERT_EQ(parse_view(bytes.data(), bytes.size(), &view, &error), 0)
		<< error.what << " at " << error.offset;
	EXPECT_EQ(text(view.root), c.root);
	EXPECT_EQ(text(view.cwd_guest), c.cwd_guest);
	EXPECT_EQ(text(view.cwd_host), c.cwd_host);
	EXPECT_EQ(text(view.layer), c.layer);
	if (c.has_glue) {
		EXPECT_EQ(text(view.glue), c.glue);
	} else {
		// An absent optional text is told apart from an empty one by its null pointer.
		EXPECT_EQ(view.glue.text, nullptr);
	}
	if (c.has_temp) {
		EXPECT_EQ(text(view.temp), c.temp);
	} else {
		EXPECT_EQ(view.temp.text, nullptr);
	}

	for (int side = 0; side < 2; side++) {
		SCOPED_TRACE(side == VIEW_GUEST_SIDE ? "guest list" : "host list");
		EXPECT_EQ(view.bindings[side].count, c.bindings[side].size());
		std::vector<std::pair<std::string, std::string>> walked;
		// The cursor starts at 0. next_view_binding advances it over the list's packed texts and
		// returns false once the count is used up.
		size_t cursor = 0;
		ViewBinding binding;
		while (next_view_binding(view.bindings[side], &cursor, &binding))
			walked.emplace_back(text(binding.host), text(binding.guest));
		EXPECT_EQ(walked, c.bindings[side]);
	}

	// Each extension tag must be present exactly when the case asked for it, so a record written
	// under the wrong flag fails on both tags.
	const std::pair<ViewTag, bool> present[] = {
		{ VIEW_KOMPAT, c.has_kompat },
		{ VIEW_FAKE_ID, c.has_identity },
		{ VIEW_LINK2SYMLINK, c.has_link2symlink },
		{ VIEW_HIDDEN_FILES, c.has_hidden_files },
		{ VIEW_FIX_SYMLINK_SIZE, c.has_fix_symlink_size },
		{ VIEW_MUTE_SETXID, c.has_mute_setxid },
		{ VIEW_TCSETSF2TCSETS, c.has_tcsetsf2tcsets },
		{ VIEW_MEMFD, c.has_memfd },
		{ VIEW_PORT_SWITCH, c.has_port_switch },
	};
	for (const auto &[tag, expected] : present)
		EXPECT_EQ(view_has(view, tag), expected) << "tag " << tag;

	if (c.has_kompat) {
		EXPECT_EQ(view.kompat.actual_release, c.kompat.actual_release);
		EXPECT_EQ(view.kompat.virtual_release, c.kompat.virtual_release);
		EXPECT_EQ(view.kompat.hwcap, c.kompat.hwcap);
		// with_kompat never sets domainname, so it stays zeroed from kompat = {} and must come
		// back as an empty string.
		const char *fields[] = { c.kompat.utsname.sysname, c.kompat.utsname.nodename,
			                     c.kompat.utsname.release, c.kompat.utsname.version,
			                     c.kompat.utsname.machine, c.kompat.utsname.domainname };
		for (size_t i = 0; i < 6; i++)
			EXPECT_STREQ(view.kompat.fields[i], fields[i]) << "field " << i;
	}
	if (c.has_identity) {
		const ViewIdentity &id = view.identity;
		// Compared as two vectors, so one failure shows all nine values side by side.
		EXPECT_EQ((std::vector<uint32_t>{ id.ruid, id.euid, id.suid, id.fsuid, id.rgid, id.egid,
		                                  id.sgid, id.fsgid, id.umask }),
		          (std::vector<uint32_t>{ c.identity.ruid, c.identity.euid, c.identity.suid,
		                                  c.identity.fsuid, c.identity.rgid, c.identity.egid,
		                                  c.identity.sgid, c.identity.fsgid, c.identity.umask }));
	}
	if (c.has_link2symlink) {
		EXPECT_EQ(text(view.link2symlink_dir), c.link2symlink_dir);
	}
	if (c.has_tcsetsf2tcsets) {
		EXPECT_EQ(view.tcsets_request, c.tcsets_request);
	}
	if (c.has_memfd) {
		EXPECT_EQ(text(view.memfd_pattern), c.memfd_pattern);
	}
}

// ValuesIn copies each case, lists included; source() rebuilds the lists inside the copy, so no
// pointer refers to the original.
INSTANTIATE_TEST_SUITE_P(Cases, ViewRoundTrip, ::testing::ValuesIn(round_trip_cases()));

/// What the builder refuses to write.
struct BuildRefusalCase {
	const char *title;
	// Applied to a case with all defaults, which leaves the view one change away from a valid one.
	std::function<void(ViewCase *)> change;
	// The negative errno the builder must return.
	int status;
};

void PrintTo(const BuildRefusalCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

class ViewBuildRefused : public ::testing::TestWithParam<BuildRefusalCase> {};

TEST_P(ViewBuildRefused, NothingWritten)
{
	ViewCase c{ "base" };
	GetParam().change(&c);
	void *context = talloc_new(nullptr);
	uint8_t *bytes = nullptr;
	size_t size = 0;
	// A refused build must leave the output pointer at null.
	EXPECT_EQ(build_view(context, c.source(), &bytes, &size), GetParam().status);
	EXPECT_EQ(bytes, nullptr);
	// Nothing stays allocated under the context.
	EXPECT_EQ(talloc_total_blocks(context), 1u);
	talloc_free(context);
}

// The root case uses "/" plus VIEW_TEXT_MAX - 1 letters, which is VIEW_TEXT_MAX characters. That
// is one more than many_bindings accepts and leaves no room for the NUL.
INSTANTIATE_TEST_SUITE_P(
	Cases, ViewBuildRefused,
	::testing::Values(
		BuildRefusalCase{ "root path as long as a path buffer",
                          [](ViewCase *c) { c->root = "/" + std::string(VIEW_TEXT_MAX - 1, 'r'); },
                          -ENAMETOOLONG },
		BuildRefusalCase{ "relative working directory",
                          [](ViewCase *c) { c->cwd_host = "data/rootfs"; }, -EINVAL },
		BuildRefusalCase{ "relative temporary base",
                          [](ViewCase *c) {
							  c->has_temp = true;
							  c->temp = "tmp";
						  },
                          -EINVAL },
		BuildRefusalCase{ "relative binding path",
                          [](ViewCase *c) {
							  // Only the guest path is relative; the host path is valid.
							  c->bindings[1] = { { "/host", "guest" } };
						  },
                          -EINVAL },
		BuildRefusalCase{ "more bindings than a view carries",
                          [](ViewCase *c) {
							  // One binding past the limit, with each binding valid in itself.
							  c->bindings[0].assign(VIEW_MAX_BINDINGS + 1, { "/h", "/g" });
						  },
                          -E2BIG },
		BuildRefusalCase{ "larger than the loader takes",
                          [](ViewCase *c) {
							  // Each path has VIEW_TEXT_MAX - 1 characters and is valid alone. 200
							  // pairs stay below the binding limit, which admits the 300 of
							  // many_bindings, so only the total size can be refused.
							  const std::string path = "/" + std::string(VIEW_TEXT_MAX - 2, 'p');
							  c->bindings[0].assign(200, { path, path });
						  },
                          -EMSGSIZE }));

/// The offset of the record of `tag` in a built view.
size_t record_at(const Bytes &bytes, uint32_t tag)
{
	// Records start right after the header. Each has a tag word, then a length word, then its
	// payload padded to 4 bytes.
	size_t offset = VIEW_HEADER_SIZE;
	while (offset + VIEW_RECORD_HEADER_SIZE <= bytes.size()) {
		if (load_le32(bytes.data() + offset) == tag)
			return offset;
		// The length rounds up to a multiple of 4: a length of 13 gives (13 + 3) & ~3 = 16.
		offset += VIEW_RECORD_HEADER_SIZE + ((load_le32(bytes.data() + offset + 4) + 3) & ~3u);
	}
	// Returns 0 after recording the failure; callers then write into the header's bytes.
	ADD_FAILURE() << "no record " << tag;
	return 0;
}

/// Removes the record of `tag`, fixing the header's size and count.
void drop_record(Bytes *bytes, uint32_t tag)
{
	const size_t at = record_at(*bytes, tag);
	// The same padded length record_at uses, plus the record header.
	const size_t length = VIEW_RECORD_HEADER_SIZE + ((load_le32(bytes->data() + at + 4) + 3) & ~3u);
	bytes->erase(bytes->begin() + static_cast<long>(at),
	             bytes->begin() + static_cast<long>(at + length));
	// The header's size word (offset 8) and record count (offset 12) are brought back in line. The
	// parser then passes its header and count checks and reports the missing record itself.
	store_le32(bytes->data() + 8, static_cast<uint32_t>(bytes->size()));
	store_le32(bytes->data() + 12, load_le32(bytes->data() + 12) - 1);
}

/// A view that the parser must refuse: a good one, then one change.
struct MalformedCase {
	const char *title;
	std::function<void(Bytes *)> change;
	const char *what;
};

void PrintTo(const MalformedCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

// The malformed cases look up the kompat, fake id, tcsetsf2tcsets, hidden files and both binding
// records, so this view must carry all of them.
ViewCase full_case()
{
	ViewCase c = with_kompat("full", 3);
	c.has_identity = c.has_tcsetsf2tcsets = c.has_hidden_files = true;
	// A umask within 07777, so the identity record parses before the umask case changes it.
	c.identity.umask = 022;
	c.bindings[0] = { { "/data/rootfs", "/" } };
	c.bindings[1] = c.bindings[0];
	return c;
}

class ViewMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ViewMalformed, Refused)
{
	Bytes bytes = built(full_case());
	ASSERT_FALSE(bytes.empty());
	View view;
	ViewError error = {};
	// The untouched view must parse first, so a later refusal comes from the one change alone.
	ASSERT_EQ(parse_view(bytes.data(), bytes.size(), &view, &error), 0) << error.what;

	GetParam().change(&bytes);
	// Reset, so the message compared is the one from the second parse.
	error = {};
	EXPECT_EQ(parse_view(bytes.data(), bytes.size(), &view, &error), -EINVAL);
	ASSERT_NE(error.what, nullptr);
	EXPECT_STREQ(error.what, GetParam().what);
	// The reported offset must lie within the bytes given, or at their end.
	EXPECT_LE(error.offset, bytes.size());
}

// Stores a little-endian word at a byte offset of the view.
void set_word(Bytes *bytes, size_t offset, uint32_t value)
{
	store_le32(bytes->data() + offset, value);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, ViewMalformed,
	::testing::Values(
		MalformedCase{ "shorter than the header", [](Bytes *b) { b->resize(12); },
                       "view shorter than its header" },
		MalformedCase{ "truncated by one word", [](Bytes *b) { b->resize(b->size() - 4); },
                       "view size word differs from the bytes received" },
		MalformedCase{ "wrong magic", [](Bytes *b) { (*b)[0] ^= 1; }, "not a view (wrong magic)" },
		MalformedCase{ "wrong version", [](Bytes *b) { set_word(b, 4, VIEW_VERSION + 1); },
                       "view of another version" },
		MalformedCase{ "declared size beyond the limit",
                       [](Bytes *b) { set_word(b, 8, static_cast<uint32_t>(VIEW_MAX_SIZE + 4)); },
                       "view size out of bounds" },
		MalformedCase{ "more records counted than there are",
                       [](Bytes *b) { set_word(b, 12, load_le32(b->data() + 12) + 1); },
                       "record header past the end" },
		MalformedCase{ "fewer records counted than there are",
                       [](Bytes *b) { set_word(b, 12, load_le32(b->data() + 12) - 1); },
                       "bytes after the last record" },
		MalformedCase{ "root path without its NUL",
                       [](Bytes *b) {
						   // A text record's length counts the NUL, so the NUL is the byte at
						   // length - 1 past the record header. Overwriting it leaves the text
						   // unterminated.
						   const size_t at = record_at(*b, VIEW_ROOT);
						   const uint32_t length = load_le32(b->data() + at + 4);
						   (*b)[at + VIEW_RECORD_HEADER_SIZE + length - 1] = 'x';
					   },
                       "text without its NUL" },
		MalformedCase{
			"relative root path",
			[](Bytes *b) { (*b)[record_at(*b, VIEW_ROOT) + VIEW_RECORD_HEADER_SIZE] = 'd'; },
			"path is not absolute" },
		MalformedCase{ "record length that would wrap an offset",
                       [](Bytes *b) { set_word(b, record_at(*b, VIEW_CWD) + 4, 0xfffffffc); },
                       "record longer than the view" },
		MalformedCase{ "last record one byte longer than the view",
                       [](Bytes *b) { set_word(b, record_at(*b, VIEW_TCSETSF2TCSETS) + 4, 5); },
                       "record longer than the view" },
		MalformedCase{ "padding that is not zero",
                       [](Bytes *b) {
						   // "/data/rootfs" and its NUL are 13 bytes: 3 of padding.
						   (*b)[record_at(*b, VIEW_ROOT) + VIEW_RECORD_HEADER_SIZE + 14] = 1;
					   },
                       "padding that is not zero" },
		MalformedCase{ "records out of order",
                       [](Bytes *b) { set_word(b, record_at(*b, VIEW_FAKE_ID), VIEW_ROOT); },
                       "record out of order or repeated" },
		MalformedCase{ "unknown record",
                       [](Bytes *b) { set_word(b, record_at(*b, VIEW_HIDDEN_FILES), 99); },
                       "unknown record" },
		MalformedCase{ "working directory missing", [](Bytes *b) { drop_record(b, VIEW_CWD); },
                       "a required record is missing" },
		MalformedCase{ "host binding list missing",
                       [](Bytes *b) { drop_record(b, VIEW_BINDINGS_HOST); },
                       "a required record is missing" },
		MalformedCase{ "binding count over the limit",
                       [](Bytes *b) {
						   // The first payload word of a binding list is its count.
						   set_word(b, record_at(*b, VIEW_BINDINGS_GUEST) + VIEW_RECORD_HEADER_SIZE,
	                                VIEW_MAX_BINDINGS + 1);
					   },
                       "more bindings than a view carries" },
		MalformedCase{ "binding count beyond the texts",
                       [](Bytes *b) {
						   // The count claims two bindings where one pair was written, so the
						   // parser reads past the last text and finds no NUL.
						   set_word(b, record_at(*b, VIEW_BINDINGS_GUEST) + VIEW_RECORD_HEADER_SIZE,
	                                2);
					   },
                       "text without its NUL" },
		MalformedCase{ "binding count short of the texts",
                       [](Bytes *b) {
						   // With a count of 0, the written pair is left over after the list ends.
						   set_word(b, record_at(*b, VIEW_BINDINGS_HOST) + VIEW_RECORD_HEADER_SIZE,
	                                0);
					   },
                       "bytes after the last binding" },
		MalformedCase{ "uname field without its NUL",
                       [](Bytes *b) {
						   // The kompat payload has a uname field 12 bytes in. Filling all
						   // VIEW_UTSNAME_FIELD of its bytes with letters leaves it without a NUL.
						   const size_t field = record_at(*b, VIEW_KOMPAT) +
	                                            VIEW_RECORD_HEADER_SIZE + 12;
						   memset(b->data() + field, 'a', VIEW_UTSNAME_FIELD);
					   },
                       "uname field without its NUL" },
		MalformedCase{ "umask beyond 07777",
                       [](Bytes *b) {
						   // The umask is the word after the eight ids, 32 bytes into the payload;
						   // 010000 is one above 07777.
						   set_word(b, record_at(*b, VIEW_FAKE_ID) + VIEW_RECORD_HEADER_SIZE + 32,
	                                010000);
					   },
                       "umask beyond 07777" },
		MalformedCase{ "terminal request of another kind",
                       [](Bytes *b) {
						   // The request word is the whole payload; this value is neither of the
						   // two the parser accepts.
						   set_word(b, record_at(*b, VIEW_TCSETSF2TCSETS) + VIEW_RECORD_HEADER_SIZE,
	                                0x5404);
					   },
                       "terminal request neither TCSETS nor TCSETSW" },
		MalformedCase{ "switch record with a payload",
                       [](Bytes *b) {
						   // The switch takes the four bytes of the record after it.
						   set_word(b, record_at(*b, VIEW_HIDDEN_FILES) + 4, 4);
					   },
                       "switch record with a payload" }));

// check_view_header reads only the header and gives the declared size; for a built view, that size
// is the view's own.
TEST(ViewHeader, DeclaredSizeWithinBounds)
{
	const Bytes bytes = built(full_case());
	ASSERT_FALSE(bytes.empty());
	size_t size = 0;
	ViewError error = {};
	ASSERT_EQ(check_view_header(bytes.data(), &size, &error), 0);
	EXPECT_EQ(size, bytes.size());

	// 0 and 12 are smaller than a header (a 12-byte view is already too short), 17 is not a
	// multiple of 4, and the last two exceed VIEW_MAX_SIZE.
	for (const uint32_t declared :
	     { 0u, 12u, 17u, static_cast<uint32_t>(VIEW_MAX_SIZE) + 4, 0xfffffffcu }) {
		// Only the header's bytes are copied, so the check must decide from the header alone.
		Bytes header(bytes.begin(), bytes.begin() + VIEW_HEADER_SIZE);
		store_le32(header.data() + 8, declared);
		EXPECT_EQ(check_view_header(header.data(), &size, &error), -EINVAL) << declared;
	}
}

} // namespace

namespace {

TEST(ViewFuzzSeeds, WrittenIndependentlyAndParsedAlike)
{
	// The seeds of tests/fuzz/corpus/view were written by hand from the
	// layout in contract/view.h, not by the builder: they parse as it says.
	const std::string directory = std::string(BRISEL_SOURCE_DIR) + "/tests/fuzz/corpus/view/";
	// Each seed file's name, the status parse_view must return for it, and the extension bits it
	// must report.
	struct Case {
		const char *name;
		int status;
		uint32_t extensions;
	};
	// every-record must report nine extension bits, 0x1ff, and the truncated seed must be refused
	// with -EINVAL.
	const Case cases[] = { { "minimal", 0, 0 },
		                   { "every-record", 0, 0x1ff },
		                   { "truncated", -EINVAL, 0 } };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// An empty read, as from a missing seed, stops the test rather than parsing nothing.
		const std::string bytes = testing_support::read_file(directory + c.name);
		ASSERT_FALSE(bytes.empty());
		View view;
		ViewError error = {};
		// The file's bytes are passed as read, with their exact size. error.what may stay null, so
		// it is checked before it is streamed.
		EXPECT_EQ(parse_view(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &view,
		                     &error),
		          c.status)
			<< (error.what != nullptr ? error.what : "");
		if (c.status == 0) {
			EXPECT_EQ(view.extensions, c.extensions);
		}
	}
}

} // namespace
