// The "exec" source: runs a command line and reads a media stream from its standard output.
#ifndef VIDARO_MODULES_EXEC_EXEC_H_
#define VIDARO_MODULES_EXEC_EXEC_H_

namespace vidaro::core {
class Registry;
}

// The "exec" source: runs a command line and reads a media stream from its standard output.
namespace vidaro::exec {

void Init(core::Registry& registry);

}  // namespace vidaro::exec

#endif  // VIDARO_MODULES_EXEC_EXEC_H_
