/*
 * Replaces talloc's allocating entry points in the test binary so that a chosen allocation can be
 * made to fail. Each wrapper asks fail_this_one whether to return nullptr, and otherwise forwards
 * to the library's own definition, found through dlsym(RTLD_NEXT). A FailingTalloc resets and arms
 * the shared module globals when constructed and disarms them when destroyed; hit and count read
 * those globals. report_hit_to registers a flag that is also set at the moment of failure.
 */
#include "alloc/failing_talloc.h"

#include <dlfcn.h>
#include <talloc.h>

#include <cstdarg>
#include <cstdlib>

namespace {

// Plain globals: the launcher is single-threaded and so are these tests.
size_t fail_at;
size_t seen;
bool armed;
bool failed;
volatile bool *hit_flag;

/// Whether the allocation now being made is the one to fail.
bool fail_this_one()
{
	if (!armed)
		return false;
	// Only armed calls are counted, so allocations outside a FailingTalloc's scope never shift the
	// index. With fail_at 3, the third armed call fails; later calls succeed while seen keeps
	// rising.
	seen++;
	if (seen == fail_at) {
		failed = true;
		if (hit_flag != nullptr)
			*hit_flag = true;
		return true;
	}
	return false;
}

// Looks the symbol up once and caches it. It aborts on a missing symbol rather than calling
// through a null pointer.
template <typename Function> Function next_definition(Function *cache, const char *name)
{
	if (*cache == nullptr) {
		*cache = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
		if (*cache == nullptr)
			abort();
	}
	return *cache;
}

// Each expansion declares its own static cache, so dlsym runs at most once per wrapped function.
#define FORWARD(name, ...)                                                                         \
	using name##_type = __VA_ARGS__;                                                               \
	static name##_type cached_##name;                                                              \
	name##_type real_##name = next_definition(&cached_##name, #name)

} // namespace

namespace alloc_support {

FailingTalloc::FailingTalloc(size_t n)
{
	fail_at = n;
	seen = 0;
	failed = false;
	armed = true;
}

FailingTalloc::~FailingTalloc()
{
	// seen and failed are left as they are.
	armed = false;
}

void FailingTalloc::report_hit_to(volatile bool *flag)
{
	hit_flag = flag;
}

bool FailingTalloc::hit() const
{
	return failed;
}

size_t FailingTalloc::count() const
{
	return seen;
}

} // namespace alloc_support

extern "C" {

void *talloc_named_const(const void *context, size_t size, const char *name)
{
	FORWARD(talloc_named_const, void *(*)(const void *, size_t, const char *));
	return fail_this_one() ? nullptr : real_talloc_named_const(context, size, name);
}

void *_talloc_zero(const void *ctx, size_t size, const char *name)
{
	FORWARD(_talloc_zero, void *(*)(const void *, size_t, const char *));
	return fail_this_one() ? nullptr : real__talloc_zero(ctx, size, name);
}

char *talloc_strdup(const void *t, const char *p)
{
	FORWARD(talloc_strdup, char *(*)(const void *, const char *));
	return fail_this_one() ? nullptr : real_talloc_strdup(t, p);
}

char *talloc_strndup(const void *t, const char *p, size_t n)
{
	FORWARD(talloc_strndup, char *(*)(const void *, const char *, size_t));
	return fail_this_one() ? nullptr : real_talloc_strndup(t, p, n);
}

char *talloc_asprintf(const void *t, const char *fmt, ...)
{
	// A variadic argument list cannot be passed on to another variadic function, so the va_list
	// form does the work.
	FORWARD(talloc_vasprintf, char *(*)(const void *, const char *, va_list));
	if (fail_this_one())
		return nullptr;
	va_list ap;
	va_start(ap, fmt);
	char *result = real_talloc_vasprintf(t, fmt, ap);
	va_end(ap);
	return result;
}

void *_talloc_zero_array(const void *ctx, size_t el_size, unsigned count, const char *name)
{
	FORWARD(_talloc_zero_array, void *(*)(const void *, size_t, unsigned, const char *));
	return fail_this_one() ? nullptr : real__talloc_zero_array(ctx, el_size, count, name);
}

void *_talloc_realloc_array(const void *ctx, void *ptr, size_t el_size, unsigned count,
                            const char *name)
{
	FORWARD(_talloc_realloc_array, void *(*)(const void *, void *, size_t, unsigned, const char *));
	// A call with count 0 is not counted, so it neither fails nor moves the index.
	return count > 0 && fail_this_one()
	           ? nullptr
	           : real__talloc_realloc_array(ctx, ptr, el_size, count, name);
}

void *_talloc_reference_loc(const void *context, const void *ptr, const char *location)
{
	FORWARD(_talloc_reference_loc, void *(*)(const void *, const void *, const char *));
	return fail_this_one() ? nullptr : real__talloc_reference_loc(context, ptr, location);
}

} // extern "C"
