#include "layer/translate.h"

#include <fcntl.h>

#include <cerrno>

#include "layer/rt.h"
#include "layer/trap.h"

namespace {

const View *g_view;

// The test interface: with TSLAYER_TRAP_TEST_ALIAS, the path "/trap-test/x"
// stands for the file it names, so that the tests see a translation happen.
constexpr char TEST_PATH[] = "/trap-test/x";
char g_test_alias[TRANSLATE_PATH_MAX];

bool same_text(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

long word(const void *pointer)
{
	return static_cast<long>(reinterpret_cast<uintptr_t>(pointer));
}

} // namespace

void translate_use_view(const View *view)
{
	g_view = view;
}

void translate_prepare(char **envp)
{
	const char *alias = rt::find_variable(envp, "TSLAYER_TRAP_TEST_ALIAS");
	if (alias != nullptr) {
		const size_t length = rt::text_length(alias);
		if (length < sizeof(g_test_alias))
			rt::copy_bytes(g_test_alias, alias, length + 1);
	}
	rt::remove_variable(envp, "TSLAYER_TRAP_TEST_ALIAS");
}

int guest_to_host(int, const char *path, bool, char host[TRANSLATE_PATH_MAX])
{
	const char *source = g_test_alias[0] != '\0' && same_text(path, TEST_PATH) ? g_test_alias : path;
	const size_t length = rt::text_length(source);
	if (length >= TRANSLATE_PATH_MAX)
		return -ENAMETOOLONG;
	rt::copy_bytes(host, source, length + 1);
	return 0;
}

int trap_translate_arguments(const TrapEntry &entry, TrapCall *call, TrapScratch *)
{
	if (g_test_alias[0] == '\0')
		return 0;
	for (int i = 0; i < 6; i++) {
		if ((entry.path_args & (1u << i)) == 0 || call->args[i] == 0)
			continue;
		if (same_text(reinterpret_cast<const char *>(call->args[i]), TEST_PATH))
			call->args[i] = word(g_test_alias);
	}
	return 0;
}

long trap_translate_result(const TrapEntry &, const TrapCall &, long result)
{
	return result;
}
