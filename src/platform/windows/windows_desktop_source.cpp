#include "platform/windows/windows_desktop_source.h"

#include <utility>

#include "platform/windows/gdi_desktop_source.h"

namespace tarnwick::platform {

Result<ChosenDesktopSource> open_windows_desktop_source() {
    auto gdi = open_gdi_desktop_source();
    if (!gdi) return std::unexpected(std::move(gdi.error()));
    return ChosenDesktopSource{std::move(*gdi), "GDI screen copies (this build has no desktop duplication)"};
}

}  // namespace tarnwick::platform
