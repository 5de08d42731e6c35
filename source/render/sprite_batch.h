// sprite_batch: the interface layer of the renderer. Coloured sprite quads from one texture
// atlas collected into the frame's batch (one indexed draw), and text: fonts from a TTF plus a
// distance-field atlas (PNG and its JSON description), shaped with HarfBuzz and built into
// per-frame vertex buffers. Both are built on the CPU during the update and handed to the frame
// as queue items (rendering); their GPU copies live for one frame.
// Callers: the debug lines (main), the command palette, the audio meter, the reticle and the
// editor overlay. Start-up loads the font once (init_text).
#pragma once

#include <string_view>
#include <vector>

#include <hb.h>

#include "assets/assets.h"
#include "base/base.h"
#include "render/gpu_memory.h"

// ---------------------------------------------------------------------------------------------
// Sprites
// ---------------------------------------------------------------------------------------------

struct Color_U8 {
    u8 r = 0, g = 0, b = 0, a = 0;
};

struct Sprite_Batch_Vertex {
    Vector2 position; // screen pixels, y downward
    Vector2 uv;
    Color_U8 color;   // linear
};
static_assert(sizeof(Sprite_Batch_Vertex) == 20);

struct Sprite_Batch {
    Asset<Sprite_Atlas> atlas; // unset while the batch is empty
    std::vector<Sprite_Batch_Vertex> vertex_buffer;
    std::vector<u32> index_buffer; // six per sprite
    GPU_Buffer prepared_gpu_resources[2]; // vertices, indices of the current frame
};

// The context's current sprite batch: the one batch of the frame.
extern Sprite_Batch *current_sprite_batch;
// Both arrays to length 0, atlas unset (the update, right after begin_frame).
void reset_sprite_batch(Sprite_Batch &batch);

// Appends one quad spanning `position` .. position + size x scale. A sprite from an atlas other
// than the batch's logs an error and adds nothing; a handle that does not resolve adds nothing.
void add_sprite(Sprite_Batch &batch, Asset<Sprite> sprite, Vector2 position, Vector2 scale, Color color);
// Copies the arrays into GPU buffers of `shared` (prepared_gpu_resources). The caller releases
// whatever was allocated with the frame, also on failure; true when both buffers were made.
bool upload_sprite_batch(Sprite_Batch &batch);

Color_U8 sprite_color_u8(Color color); // sRGB -> linear, x 255 truncated; alpha unchanged

// ---------------------------------------------------------------------------------------------
// Fonts and text. Member names of the description follow its JSON keys.
// ---------------------------------------------------------------------------------------------

struct Bounds {
    f32 left = 0, bottom = 0, right = 0, top = 0;
};

struct Glyph {
    u32 index = 0;
    f32 advance = 0;    // ems
    Bounds planeBounds; // ems, relative to the pen on the baseline
    Bounds atlasBounds; // atlas pixels, y from the bottom
};

struct Atlas {
    std::string type;
    s32 distanceRange = 0;
    f32 size = 0; // pixels per em in the atlas
    s32 width = 0, height = 0;
    std::string yOrigin;
};

struct Metrics {
    f32 emSize = 0, lineHeight = 0, ascender = 0, descender = 0, underlineY = 0, underlineThickness = 0;
};

struct MSDF_Font {
    Atlas atlas;
    Metrics metrics;
    std::vector<Glyph> glyphs; // entry i describes glyph index i
};

struct Font {
    hb_blob_t *fontface_data = nullptr; // the TTF bytes (a view of the packed file)
    hb_face_t *fontface = nullptr;
    hb_font_t *font = nullptr; // scale stays at the face's units per em
    MSDF_Font msdf_font;
    Asset<Texture> texture; // the atlas image
};

// Parses an atlas description; false (and nothing changed) when it is not one.
bool parse_msdf_font(std::string_view json, MSDF_Font *out);
// "fonts/<name>.ttf", "fonts/<name>.json" and the atlas texture "fonts/<name>.png".
Font load_font(std::string_view name, bool *success = nullptr);
// Releases the HarfBuzz objects (the atlas texture stays with the texture store); leaves an empty Font.
void free_font(Font &font);

struct Text_Vertex {
    Vector2 position;
    Vector2 texcoord;
};
static_assert(sizeof(Text_Vertex) == 16);

struct GPU_Shaped_Text {
    Vector2 position;
    Vector2 size; // (pen advance, size x descender)
    GPU_Buffer buffer;
    u32 vertex_count = 0;
    Asset<Texture> texture;
};

// Program-wide text state: the font, the one shaping buffer and the shaping language.
struct Text_State {
    Font font;
    hb_buffer_t *buffer = nullptr;
    hb_language_t language = nullptr;
    Sprite_Batch sprite_batch; // what current_sprite_batch points at
    bool initialized = false;
};
extern Text_State text_state;

// Start-up: the font "sharetechmono", the shaping buffer and the language "cs".
void init_text();

// Shapes UTF-8 `text` with the program-wide font into the program-wide buffer.
void shape_text(std::string_view text);
void shape_text(const Font &font, hb_buffer_t *buffer, std::string_view text);
// The glyph quads of a shaped buffer around the pen origin at `size` pixels per em; glyphs the
// description lacks are skipped. `pen` receives the final pen position.
std::vector<Text_Vertex> layout_shaped_text(const Font &font, hb_buffer_t *buffer, f32 size, Vector2 *pen);
// The same into a vertex buffer of `allocator` (needs the Vulkan context).
GPU_Shaped_Text build_shaped_text(const Font &font, hb_buffer_t *buffer, f32 size, Vector2 position,
                                  GPU_FreeListAllocator *allocator);
// draw_text, which queues text on a camera, is the renderer's (rendering.h).
// One text line's height at `size`, from the font's metrics.
f32 text_line_height(f32 size);
