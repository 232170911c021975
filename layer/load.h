#ifndef BRISEL_LAYER_LOAD_H
#define BRISEL_LAYER_LOAD_H

#include <cstddef>
#include <cstdint>

#include "layer/memory.h"
#include "layer/report.h"
#include "layer/rt.h"
#include "layer/script.h"

/// An image file opened for mapping, with its size.
struct OpenImage {
	rt::Fd fd;
	uint64_t size = 0;
};

/// The files of a script's program and interpreter, open from the check
/// before the acknowledgement until they are mapped.
struct LoadImages {
	OpenImage program;
	OpenImage interpreter; ///< Not open when the script has no interpreter.
};

/// Opens the program (and the interpreter) of a parsed `script` read-only
/// and checks that each is an ELF file of this machine and class: the script
/// carries neither, and a foreign program would only crash at its entry
/// point. Returns 0 with the files open in `images`, or a negative errno with
/// `reason` set.
[[nodiscard]] int open_load_images(const LoadScript &script, LoadImages *images, Reason *reason);

/// Carries out the statements of a parsed `script` with the files that
/// open_load_images opened: maps each map statement from the file of its
/// image, clears its zero_fill bytes, maps the anonymous ones, and makes the
/// stack that the caller runs on executable when asked. Returns 0, or a
/// negative errno with `reason` set; the mappings made before a failure
/// stay.
[[nodiscard]] int map_load_script(const LoadScript &script, const LoadImages &images,
                                  size_t page_size, Reason *reason);

#endif
