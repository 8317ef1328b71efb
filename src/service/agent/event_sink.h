#pragma once
// Where services send raw event envelopes (the hub in the server, a
// recorder in tests). The execution engine itself speaks typed events
// through EngineEvents (engine_events.h).

#include "ws/events/ports.h"

namespace orbana::agent {

using EventSink = ws::EventSink;

}  // namespace orbana::agent
