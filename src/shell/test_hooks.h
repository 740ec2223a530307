#ifndef TILTARA_SHELL_TEST_HOOKS_H_
#define TILTARA_SHELL_TEST_HOOKS_H_

// Hooks for the end-to-end tests.

#include "shell/bound.h"

namespace tiltara::shell {

// True only when WebKitWebDriver started the program (WEBKIT_INSPECTOR_SERVER is set) and the
// environment asks for the hooks (TILTARA_TEST_HOOKS=1); never in an operator's run.
bool TestHooksEnabled();

// "TiltaraTest": Emit(name, count) emits `name` with the argument i for i = 0 … count-1 from the
// calling thread, then resolves count; Wait(gate) blocks until Release(gate) (at most 5 s, then
// rejects); Fail(text) rejects with that text.
BoundObject BindTestHooks();

}  // namespace tiltara::shell

#endif  // TILTARA_SHELL_TEST_HOOKS_H_
