/*
 * Records the first reason a program could not be prepared for loading and turns it back into
 * text. refuse fills a LoadRefusal only once, cutting the file and detail to their arrays;
 * describe_refusal builds the message from the kind: three kinds are composed here from
 * errno_text, and the rest are looked up in refusal_texts, whose entries may embed `detail`
 * through a %s.
 */
#include "execve/refusal.h"

#include <cstdio>
#include <cstring>

#include "platform/errno_text.h"

namespace {

struct RefusalText {
	RefusalKind kind;
	const char *text; ///< %s: `detail` where the kind names it.
};

// Looked up by kind, so the order of entries does not matter; a kind without an entry is described
// as "no reason recorded".
constexpr RefusalText refusal_texts[] = {
	{ REFUSAL_EMPTY_PATH, "empty path" },
	{ REFUSAL_NOT_FOUND, "not found" },
	{ REFUSAL_NOT_EXECUTABLE, "not executable" },
	{ REFUSAL_IS_DIRECTORY, "is a directory" },
	{ REFUSAL_SCRIPT, "#! scripts are not launched" },
	{ REFUSAL_NOT_ELF, "not an ELF file" },
	{ REFUSAL_TRUNCATED_HEADER, "truncated ELF header" },
	// Only the class byte is checked; the machine is the layer loader's
	// business.
	{ REFUSAL_UNSUPPORTED_CLASS, "ELF class or machine not supported" },
	{ REFUSAL_NOT_PROGRAM, "not an executable or shared object" },
	{ REFUSAL_PROGRAM_HEADERS, "unsupported program header table" },
	{ REFUSAL_TRUNCATED_PROGRAM_HEADERS, "truncated program header table" },
	{ REFUSAL_SECOND_INTERPRETER, "more than one ELF interpreter" },
	{ REFUSAL_UNREADABLE_INTERPRETER, "ELF interpreter path cannot be read" },
	{ REFUSAL_EMPTY_INTERPRETER, "empty ELF interpreter path" },
	{ REFUSAL_INTERPRETER_MISSING, "ELF interpreter '%s' not found" },
	{ REFUSAL_INTERPRETER_NOT_EXECUTABLE, "ELF interpreter '%s' is not executable" },
	{ REFUSAL_NO_LOADABLE_SEGMENT, "has no loadable segment" },
};

void copy_cut(char *to, size_t size, const char *from)
{
	// Bounding by size - 1 always leaves room for the NUL: with size 4096 and a 5000-character
	// source, 4095 bytes are copied and to[4095] ends the string. A null source gives an empty
	// string.
	const size_t length = from != nullptr ? strnlen(from, size - 1) : 0;
	if (length > 0)
		memcpy(to, from, length);
	to[length] = '\0';
}

} // namespace

void refuse(LoadRefusal *reason, RefusalKind kind, const char *file, const char *detail, int error)
{
	// A later failure further up the same launch cannot overwrite the cause the deeper step
	// recorded first.
	if (reason == nullptr || reason->kind != REFUSAL_NONE)
		return;
	reason->kind = kind;
	reason->error = error;
	copy_cut(reason->file, sizeof(reason->file), file);
	copy_cut(reason->detail, sizeof(reason->detail), detail);
}

void describe_refusal(const LoadRefusal &reason, char *buffer, size_t size)
{
	// There is no default, so with -Wswitch a kind added to the enum but left out here draws the
	// compiler's missing-case warning.
	switch (reason.kind) {
	case REFUSAL_NONE:
		snprintf(buffer, size, "%s", "no reason recorded");
		return;
	case REFUSAL_SYSTEM_ERROR:
		snprintf(buffer, size, "%s", errno_text(reason.error));
		return;
	case REFUSAL_INTERPRETER_ERROR:
		snprintf(buffer, size, "ELF interpreter '%s': %s", reason.detail, errno_text(reason.error));
		return;
	case REFUSAL_EMPTY_PATH:
	case REFUSAL_NOT_FOUND:
	case REFUSAL_NOT_EXECUTABLE:
	case REFUSAL_IS_DIRECTORY:
	case REFUSAL_SCRIPT:
	case REFUSAL_NOT_ELF:
	case REFUSAL_TRUNCATED_HEADER:
	case REFUSAL_UNSUPPORTED_CLASS:
	case REFUSAL_NOT_PROGRAM:
	case REFUSAL_PROGRAM_HEADERS:
	case REFUSAL_TRUNCATED_PROGRAM_HEADERS:
	case REFUSAL_SECOND_INTERPRETER:
	case REFUSAL_UNREADABLE_INTERPRETER:
	case REFUSAL_EMPTY_INTERPRETER:
	case REFUSAL_INTERPRETER_MISSING:
	case REFUSAL_INTERPRETER_NOT_EXECUTABLE:
	case REFUSAL_NO_LOADABLE_SEGMENT:
		break;
	}
	for (const RefusalText &entry : refusal_texts) {
		if (entry.kind != reason.kind)
			continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
		// The format comes from the table, hence the silenced warning; `detail` is always passed
		// but only the entries with %s use it.
		snprintf(buffer, size, entry.text, reason.detail);
#pragma GCC diagnostic pop
		return;
	}
	snprintf(buffer, size, "%s", "no reason recorded");
}
