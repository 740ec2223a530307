#ifndef TILTARA_SHELL_VIDARO_STUB_H_
#define TILTARA_SHELL_VIDARO_STUB_H_

#include "shell/bound.h"

namespace tiltara::shell {

// Stands in for the relay's "VIDARO" object until the relay is linked: InitRTC, StartStream and
// StopStream resolve null, GetAPIConfig resolves "".
BoundObject BindVidaroStub();

}  // namespace tiltara::shell

#endif  // TILTARA_SHELL_VIDARO_STUB_H_
