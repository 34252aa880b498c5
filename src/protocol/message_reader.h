#pragma once

// MessageReader lives in the streaming layer now. This forwarding header stays only until
// src/ipc/pipe_io.h includes "streaming/message_reader.h" itself; include that instead.
#include "streaming/message_reader.h"
