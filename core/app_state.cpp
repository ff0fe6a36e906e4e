#include "core/app_state.h"

AppState app;

namespace {
// Static initialisation: the canvas shows the arrow before any tool is chosen.
const bool kCursorReady = (app.clientCursor = LoadCursorW(nullptr, IDC_ARROW)) != nullptr;
}
