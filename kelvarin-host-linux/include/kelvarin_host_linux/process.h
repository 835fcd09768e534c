#pragma once
// Operating-system processes of launched entries.
//
// What lives here: starting one entry's child in a session of its own from an argument vector
// and an explicit environment (`ManagedProcess::spawn`), awaiting its exit on the Asio loop
// through a pidfd and reaping it by its own pid, signalling it together with its process group
// and descendants, the name kill under a strict rule (`kill_by_command`), the systemd scope
// kills of snaps and flatpaks, and the /proc scans that find a Steam game's processes. Each part
// has a header of its own under process/; this one gathers them.
//
// Threading: everything except `ManagedProcess::async_wait` is synchronous and blocks the
// calling thread (scope kills wait for `systemctl`, scans read one file per process). Code on
// the loop thread runs those calls on the shared thread pool. `ManagedProcess` may be used from
// several threads at once; each child is reaped exactly once, by whichever call sees it first.

#include "kelvarin_host_linux/process/environment.h"
#include "kelvarin_host_linux/process/leftover.h"
#include "kelvarin_host_linux/process/line_process.h"
#include "kelvarin_host_linux/process/managed_process.h"
#include "kelvarin_host_linux/process/name_kill.h"
#include "kelvarin_host_linux/process/proc.h"
#include "kelvarin_host_linux/process/scopes.h"
#include "kelvarin_host_linux/process/script_capture.h"
#include "kelvarin_host_linux/process/signals.h"
#include "kelvarin_host_linux/process/steam.h"
