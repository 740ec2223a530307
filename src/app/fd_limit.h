#ifndef TILTARA_APP_FD_LIMIT_H_
#define TILTARA_APP_FD_LIMIT_H_

// The process's open-files limit.

#include <sys/resource.h>

namespace tiltara::app {

// Raises the soft open-files limit to the hard one, as servers do: the usual soft 1024 holds
// far fewer connections than the relay serves. An unlimited hard limit is taken as the
// kernel's bound for one process (/proc/sys/fs/nr_open). Writes one line to the text log
// with the old and new values. Returns the soft limit in force afterwards.
rlim_t RaiseOpenFilesLimit();

}  // namespace tiltara::app

#endif  // TILTARA_APP_FD_LIMIT_H_
