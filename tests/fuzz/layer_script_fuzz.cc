// The layer loader's script checks: the input is a received datagram. What
// the checks accept must be safe to walk: every map statement is read back
// and every path is a terminated text inside the datagram.

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "layer/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Reason reason{};
	(void)check_load_script_header(data, size, &reason);

	LoadScript script{};
	if (parse_load_script(data, size, 4096, &script, &reason) != 0) {
		if (strnlen(reason.text, sizeof(reason.text)) == sizeof(reason.text))
			abort();
		return 0;
	}

	const uint8_t *end = data + size;
	for (const ImageStatements *image : { &script.program, &script.interpreter }) {
		if (image == &script.interpreter && !script.has_interpreter)
			break;
		const uint8_t *path = reinterpret_cast<const uint8_t *>(image->path);
		if (path < data || path >= end ||
		    memchr(path, '\0', static_cast<size_t>(end - path)) == nullptr)
			abort();
		for (size_t i = 0; i < image->map_count; i++) {
			const MapStatement map = map_statement(script, *image, i);
			if (map.addr % 4096 != 0 || map.length == 0)
				abort();
		}
	}
	return 0;
}
