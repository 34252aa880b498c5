// Desktop duplication as far as Wine goes: Wine enumerates the adapter and display but
// does not duplicate, so the source must fail with the HRESULT for its caller to fall
// back on; the pointer drawing and the shape reading run here on their own.

#include "platform/windows/duplication_source.h"

#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "d3d11_texture.h"
#include "platform/windows/d3d11_converter.h"
#include "platform/windows/duplication_pointer.h"

namespace tarnwick::platform {
namespace {

bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(DuplicationSource, FailsWithTheHresultWhereDuplicationIsUnavailable) {
    auto source = open_duplication_source();
    if (under_wine()) {
        ASSERT_FALSE(source);
        std::printf("as expected under Wine: %s\n", source.error().to_string().c_str());
        EXPECT_NE(source.error().to_string().find("(HRESULT 0x80004001)"), std::string::npos) << source.error();
        return;
    }
    // On Windows with a display the source works: a frame of the display's size,
    // converted on the GPU.
    ASSERT_TRUE(source) << source.error();
    auto frame = (*source)->next_frame();
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_NE(frame->converter, nullptr);
    const int width = frame->image.width + (frame->image.width & 1);
    const int height = frame->image.height + (frame->image.height & 1);
    auto planes = frame->converter->convert(width, height, ColorSpace::Yuv420);
    ASSERT_TRUE(planes) << planes.error();
    EXPECT_EQ(planes->planes.size(), 2u);
}

TEST(DuplicationPointer, ShapeTypesMapToTheConversionsLayouts) {
    struct Case {
        UINT dxgi_type;
        std::optional<PointerShape::Type> type;
    };
    const Case cases[] = {
        {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, PointerShape::Type::monochrome},
        {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, PointerShape::Type::color},
        {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR, PointerShape::Type::masked_color},
        {3, std::nullopt},
    };
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dxgi_type);
        DXGI_OUTDUPL_POINTER_SHAPE_INFO info{c.dxgi_type, 1, 2, 4, {0, 1}};
        auto shape = pointer_shape_from_dxgi(info, bytes);
        ASSERT_EQ(shape.has_value(), c.type.has_value());
        if (!shape) continue;
        const PointerShape expected{*c.type, 1, 2, 4, 0, 1, {std::begin(bytes), std::end(bytes)}};
        EXPECT_EQ(*shape, expected);
    }
}

struct PointerPainterTest : ::testing::Test {
    ComPtr<ID3D11Device> device;
    std::optional<D3d11Converter> converter;
    static constexpr int size = 64;

    void SetUp() override {
        auto created = create_d3d11_device(nullptr);
        ASSERT_TRUE(created) << created.error();
        device = std::move(*created);
        auto made = D3d11Converter::create(device.Get(), size, size, ColorSpace::Yuv444);
        ASSERT_TRUE(made) << made.error();
        converter.emplace(std::move(*made));
    }

    // A white GDI-compatible picture with `pointer` drawn as seen from `origin`; its luma.
    std::vector<std::uint8_t> draw(PointerPainter& painter, const CURSORINFO& pointer, POINT origin) {
        test::TestImage white(size, size);
        white.fill({255, 255, 255});
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = desc.Height = size;
        desc.MipLevels = desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.SampleDesc.Count = 1;
        desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
        desc.MiscFlags = D3D11_RESOURCE_MISC_GDI_COMPATIBLE;
        const D3D11_SUBRESOURCE_DATA data{white.view().pixels.data(), static_cast<UINT>(white.view().stride), 0};
        ComPtr<ID3D11Texture2D> texture;
        EXPECT_TRUE(SUCCEEDED(device->CreateTexture2D(&desc, &data, &texture)));
        if (!texture) return {};
        auto drawn = painter.draw(texture.Get(), pointer, origin);
        EXPECT_TRUE(drawn) << drawn.error();
        auto frame = converter->convert(texture.Get());
        EXPECT_TRUE(frame) << frame.error();
        if (!frame) return {};
        std::vector<std::uint8_t> luma;
        for (int y = 0; y < size; ++y) {
            const auto row = frame->planes[0].row(y);
            luma.insert(luma.end(), row.begin(), row.end());
        }
        return luma;
    }
};

TEST_F(PointerPainterTest, DrawsThePointerWithItsHotspotOnItsPosition) {
    HCURSOR arrow = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    ASSERT_NE(arrow, nullptr);
    ICONINFO icon{};
    ASSERT_TRUE(::GetIconInfo(arrow, &icon));
    if (icon.hbmMask) ::DeleteObject(icon.hbmMask);
    if (icon.hbmColor) ::DeleteObject(icon.hbmColor);
    const int metrics = ::GetSystemMetrics(SM_CXCURSOR);

    PointerPainter painter;
    CURSORINFO pointer{sizeof(CURSORINFO), CURSOR_SHOWING, arrow, {20, 24}};
    const auto at_origin = draw(painter, pointer, {0, 0});
    ASSERT_EQ(at_origin.size(), std::size_t{size * size});
    // Every changed pixel lies in the pointer's box, placed by its hotspot.
    const int left = 20 - static_cast<int>(icon.xHotspot), top = 24 - static_cast<int>(icon.yHotspot);
    int changed = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            if (at_origin[y * size + x] == 235) continue;
            ++changed;
            EXPECT_TRUE(x >= left && x < left + metrics && y >= top && y < top + metrics)
                << "pixel " << x << "," << y << " outside the pointer's box at " << left << "," << top;
        }
    EXPECT_GT(changed, 20);

    // A display whose top-left is at (100, 50) shows the same pointer 100, 50 further on
    // the screen at the same place in its picture.
    pointer.ptScreenPos = {120, 74};
    EXPECT_EQ(draw(painter, pointer, {100, 50}), at_origin);

    pointer.flags = 0;  // hidden
    EXPECT_EQ(draw(painter, pointer, {100, 50}), std::vector<std::uint8_t>(size * size, 235));
}

}  // namespace
}  // namespace tarnwick::platform
