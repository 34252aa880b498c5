// BGRA desktop texture to the planes the CPU converter writes (NV12, NV16, I444), byte
// for byte: the same integer BT.709 limited-range equations, rounded half up, and the
// same point sampling (a chroma sample takes the pixel at its centre, the odd column and
// for 4:2:0 the odd row). Pixels are read with Load, clamped to the source, so that a
// source one pixel narrower or shorter than the planes repeats its last column or row
// as the CPU converter does. Results are n/255 into UNORM targets, which store n exactly.
//
// Macros rather than functions: the compiler the build runs (under Wine) cannot call
// user-defined functions, nor ask a texture its size, nor read unsigned literal suffixes.

Texture2D<float4> source : register(t0);

cbuffer Source : register(b0) {
    // The source's last column and row.
    int2 last_pixel;
};

// The source pixel at `pixel` (clamped) as integer red, green, blue: the sampled
// channels are n/255.
#define RGB_AT(pixel) uint3(source.Load(int3(min((pixel), last_pixel), 0)).rgb * 255.0 + 0.5)

// The numerators are positive and below 2^30 for 8-bit inputs; yuv_kernels.h derives the
// constants.
#define LUMA(c) (float((uint(14025000) + uint(73) * (uint(2126) * (c).r + uint(7152) * (c).g + uint(722) * (c).b)) / uint(850000)) / 255.0)
#define CB(c) (float(uint(304016865 + 112 * (9278 * int((c).b) - 2126 * int((c).r) - 7152 * int((c).g))) / uint(2365890)) / 255.0)
#define CR(c) (float(uint(258011295 + 112 * (7874 * int((c).r) - 7152 * int((c).g) - 722 * int((c).b))) / uint(2007870)) / 255.0)

// One triangle that covers the whole target; the pixel shaders need only SV_Position.
float4 fullscreen(uint id : SV_VertexID) : SV_Position {
    float2 corner = float2((id << 1) & 2, id & 2);
    return float4(corner * float2(2, -2) + float2(-1, 1), 0, 1);
}

float y_plane(float4 position : SV_Position) : SV_Target {
    uint3 c = RGB_AT(int2(position.xy));
    return LUMA(c);
}

// 4:2:0: sample (i, j) covers pixels 2i..2i+1 of rows 2j..2j+1; its centre is pixel (2i+1, 2j+1).
float2 chroma_420(float4 position : SV_Position) : SV_Target {
    uint3 c = RGB_AT(int2(position.xy) * 2 + 1);
    return float2(CB(c), CR(c));
}

// 4:2:2: sample (i, y) covers pixels 2i..2i+1 of row y.
float2 chroma_422(float4 position : SV_Position) : SV_Target {
    int2 p = int2(position.xy);
    uint3 c = RGB_AT(int2(p.x * 2 + 1, p.y));
    return float2(CB(c), CR(c));
}

float cb_plane(float4 position : SV_Position) : SV_Target {
    uint3 c = RGB_AT(int2(position.xy));
    return CB(c);
}

float cr_plane(float4 position : SV_Position) : SV_Target {
    uint3 c = RGB_AT(int2(position.xy));
    return CR(c);
}
