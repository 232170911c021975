#ifndef BRISEL_TESTS_ALLOC_FAILING_TALLOC_H
#define BRISEL_TESTS_ALLOC_FAILING_TALLOC_H

#include <cstddef>

// The test binary replaces talloc's allocating entry points (talloc_zero,
// talloc_strdup, talloc_strndup, talloc_asprintf, talloc_size/talloc_new,
// talloc_zero_array, talloc_realloc, talloc_reference) with versions that
// forward to the library, except that while a FailingTalloc is armed the
// N-th of those calls returns nullptr instead. The system's own code is
// compiled as always: it calls the same functions through the same
// declarations, and only this binary decides what they answer.

namespace alloc_support {

/// Makes the `fail_at`-th talloc allocation (counting from 1) after
/// construction fail; every other allocation succeeds. Disarmed when the
/// object goes out of scope.
class FailingTalloc {
public:
	explicit FailingTalloc(size_t fail_at);
	FailingTalloc(const FailingTalloc &) = delete;
	FailingTalloc &operator=(const FailingTalloc &) = delete;
	~FailingTalloc();

	/// Whether the chosen allocation was reached (and failed).
	[[nodiscard]] bool hit() const;
	/// Allocations seen since construction, the failed one included.
	[[nodiscard]] size_t count() const;
	/// Also sets `*flag` when the chosen allocation fails: a flag in memory
	/// shared with a parent process tells it what happened in a child.
	static void report_hit_to(volatile bool *flag);
};

/// Runs `step(n)` for n = 1, 2, ... with the n-th allocation failing, until a
/// run reaches fewer than n allocations (that run is the unhindered one).
/// Returns the number of allocations of the unhindered run. Gives up (and
/// returns 0) after `limit` runs, so that a loop that allocates forever
/// cannot hang the test.
template <typename Step> size_t sweep_allocations(Step step, size_t limit = 2000)
{
	for (size_t n = 1; n <= limit; n++) {
		bool hit = false;
		size_t count = 0;
		step(n, &hit, &count);
		if (!hit)
			return count;
	}
	return 0;
}

} // namespace alloc_support

#endif
