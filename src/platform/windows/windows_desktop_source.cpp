#include "platform/windows/windows_desktop_source.h"

#include <utility>

#include "platform/windows/duplication_source.h"
#include "platform/windows/gdi_desktop_source.h"

namespace tarnwick::platform {

Result<ChosenDesktopSource> open_windows_desktop_source() {
    // Duplication hands over only what changed and converts on the GPU; GDI copies the
    // whole screen each time and stays for where duplication is missing (some remote
    // sessions and virtual machines, Wine).
    auto duplication = open_duplication_source();
    if (duplication) return ChosenDesktopSource{std::move(*duplication), "desktop duplication"};
    auto gdi = open_gdi_desktop_source();
    if (!gdi) {
        return std::unexpected(
            std::move(gdi.error()).context("Neither desktop duplication (" + duplication.error().to_string() + ") nor GDI"));
    }
    return ChosenDesktopSource{std::move(*gdi), "GDI screen copies (" + duplication.error().to_string() + ")"};
}

}  // namespace tarnwick::platform
