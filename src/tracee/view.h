#ifndef BRISEL_TRACEE_VIEW_H
#define BRISEL_TRACEE_VIEW_H

// The launcher's side of the view (contract/view.h): what it gathers from the
// tracee record, and the bytes it writes for the layer loader.

#include <cstddef>
#include <cstdint>

struct Tracee;
struct KompatConfig;  // extension/kompat/kompat.h
struct FakeId0Config; // extension/fake_id0/fake_id0.h

/// One binding as the view carries it.
struct ViewBindingSource {
	const char *host;
	const char *guest;
};

/// Everything the view says, as plain data. Texts are NUL-terminated; an
/// extension is in the view when its `has_` flag (or its pointer) is set.
struct ViewSource {
	const char *root;
	const char *cwd_guest;
	const char *cwd_host;
	const char *layer;
	const char *glue; ///< nullptr without a glue root.
	const char *temp; ///< The temporary base, or nullptr for none.
	/// Indexed by ViewSide: the guest-sorted list, then the host-sorted one.
	const ViewBindingSource *bindings[2];
	uint32_t binding_count[2];
	const KompatConfig *kompat;    ///< -k, or nullptr.
	const FakeId0Config *identity; ///< -0, -i, -S, or nullptr.
	bool has_link2symlink;
	const char *link2symlink_dir; ///< nullptr or empty when GORVE_L2S_DIR named none.
	bool has_hidden_files;
	bool has_fix_symlink_size;
	bool has_mute_setxid;
	bool has_tcsetsf2tcsets;
	uint32_t tcsets_request; ///< TCSETS or TCSETSW.
	bool has_memfd;
	const char *memfd_pattern; ///< nullptr taken as empty.
	bool has_port_switch;
};

/// Writes the view of `source` into a new talloc buffer under `context`:
/// stores it in `*bytes` and its length in `*size` and returns 0. Returns
/// -ENAMETOOLONG for a text of VIEW_TEXT_MAX bytes or more, -EINVAL for a
/// path that is not absolute where the view needs one, -E2BIG for a list of
/// more than VIEW_MAX_BINDINGS, -EMSGSIZE for a view larger than
/// VIEW_MAX_SIZE, -ENOMEM when memory runs out; nothing stays allocated then.
[[nodiscard]] int build_view(void *context, const ViewSource &source, uint8_t **bytes,
                             size_t *size);

/// Gathers the view of `tracee` (bindings initialised, working directory
/// settled) into `source`, with `layer_directory` as the layer: the guest
/// root, both binding lists in their order, the working directory and its
/// host path (translated as the launcher translates any path), the glue
/// root, and the attached extensions' configurations. Arrays are allocated
/// under `context`. Returns 0 or a negative errno (the host path of the
/// working directory cannot be had, or memory runs out).
[[nodiscard]] int collect_view(Tracee *tracee, void *context, const char *layer_directory,
                               ViewSource *source);

#endif
