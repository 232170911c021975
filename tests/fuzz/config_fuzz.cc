// Configuration strings of extensions: the input is the text of -k (kernel
// identity) and of -i (identity faking), parsed by the configuration parser
// directly and by attaching each extension, as the options do.

#include <talloc.h>

#include <unistd.h>

#include <cstring>

#include "extension/extension.h"
#include "extension/fake_id0/fake_id0.h"
#include "extension/kompat/kompat.h"
#include "fuzz/fuzz_support.h"
#include "tracee/tracee.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_support::quiet_streams();
	return 0;
}

namespace {

/// Every field of a uname record must come out terminated inside its size.
void check_utsname(const KompatUtsname &utsname)
{
	for (const char *field : { utsname.sysname, utsname.nodename, utsname.release, utsname.version,
	                           utsname.machine, utsname.domainname })
		if (strnlen(field, UTSNAME_FIELD_SIZE) == UTSNAME_FIELD_SIZE)
			abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text = fuzz_support::as_text(data, size);

	KompatConfig *config = talloc_zero(nullptr, KompatConfig);
	if (config == nullptr)
		abort();
	if (parse_utsname(config, text.c_str()) == 0)
		check_utsname(config->utsname);
	(void)kernel_release_number(text.c_str());
	talloc_free(config);

	testing_support::TestTracee tracee;
	if (initialize_extension(tracee, kompat_callback, text.c_str()) == 0) {
		Extension *extension = get_extension(tracee, kompat_callback);
		if (extension == nullptr)
			abort();
		check_utsname(static_cast<KompatConfig *>(extension->config)->utsname);
	}
	(void)initialize_extension(tracee, fake_id0_callback, text.c_str());
	return 0;
}
