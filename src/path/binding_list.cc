/*
 * Walks one side of a binding list: each binding carries one link per side, a link maps back to
 * its binding, and the list's anchor at either end is reported as nullptr.
 */
#include "path/binding_list.h"

namespace {

Binding *binding_of(BindingLink *link, Side side)
{
	// `link` is &binding->link[side].
	char *links = reinterpret_cast<char *>(link - side);
	// Stepping back `side` links reaches link[0] (for HOST, one link back); subtracting the offset
	// of `link` in Binding then gives the binding's start.
	return reinterpret_cast<Binding *>(links - offsetof(Binding, link));
}

Binding *binding_at(const Bindings *list, BindingLink *link)
{
	if (list == nullptr || link == nullptr || link == &list->anchor)
		return nullptr;
	return binding_of(link, list->side);
}

} // namespace

Binding *first_binding(const Bindings *list)
{
	return list != nullptr ? binding_at(list, list->anchor.next) : nullptr;
}

Binding *last_binding(const Bindings *list)
{
	return list != nullptr ? binding_at(list, list->anchor.prev) : nullptr;
}

Binding *next_binding(const Bindings *list, const Binding *binding)
{
	return binding_at(list, binding->link[list->side].next);
}

Binding *previous_binding(const Bindings *list, const Binding *binding)
{
	return binding_at(list, binding->link[list->side].prev);
}
