/*
 * Rewrites a trapped TCSETSF ioctl into the view's substitute request and makes the call through
 * the gate.
 */
#include "layer/terminal.h"

#include "layer/gate.h"

uint32_t terminal_request(const View *view, uint32_t request)
{
	if (request != TERMINAL_TCSETSF || view == nullptr || !view_has(*view, VIEW_TCSETSF2TCSETS))
		return request;
	return view->tcsets_request;
}

long terminal_ioctl(const View *view, const TrapCall &call)
{
	const auto request = static_cast<uint32_t>(static_cast<unsigned long>(call.args[1]));
	const uint32_t made = terminal_request(view, request);
	// An unchanged request passes the original word, upper bits included.
	const long second = made == request ? call.args[1] : static_cast<long>(made);
	return tslayer_gate(call.args[0], second, call.args[2], call.args[3], call.args[4],
	                    call.args[5], call.number);
}
