#ifndef KELZO_CONNECTIONPROBES_H
#define KELZO_CONNECTIONPROBES_H

struct KelzoConnectionState;

/// The connection as the platform last published it (or as asked directly while the connection
/// cannot be followed): one atomic load while it is followed. The state lives as long as the
/// process.
const KelzoConnectionState &currentConnection();

#endif
