// sprite_batch: sprite quads, fonts, shaping and text buffers.
//
// [SECTION] Sprites
// [SECTION] Font loading
// [SECTION] Shaping and text

#include "render/sprite_batch.h"

#include <cfloat>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/platform.h"
#include "assets/resources.h"
#include "render/vulkan.h"

Text_State text_state;
// The pointer is set at static initialisation to the batch inside text_state, so it refers to a
// real batch even before init_text runs.
Sprite_Batch *current_sprite_batch = &text_state.sprite_batch;

// ---------------------------------------------------------------------------------------------
// [SECTION] Sprites
// ---------------------------------------------------------------------------------------------

void reset_sprite_batch(Sprite_Batch &batch) {
    batch.vertex_buffer.clear();
    batch.index_buffer.clear();
    // Clearing the atlas lets the next add_sprite adopt the atlas of its first sprite; without it,
    // a frame that draws from another atlas would have every sprite rejected. The vectors keep
    // their capacity, so refilling them each frame does not reallocate.
    batch.atlas = Asset<Sprite_Atlas>{};
}

Color_U8 sprite_color_u8(Color color) {
    Color linear = srgb_to_linear(color);
    // Clamping before scaling makes out-of-range channels saturate instead of wrapping, and the
    // cast truncates: 0.999 gives 254.745, which becomes 254, so only exactly 1.0 gives 255.
    auto byte = [](f32 v) { return (u8)(s32)(std::clamp(v, 0.0f, 1.0f) * 255.0f); };
    return {byte(linear.r), byte(linear.g), byte(linear.b), byte(linear.a)};
}

void add_sprite(Sprite_Batch &batch, Asset<Sprite> handle, Vector2 position, Vector2 scale, Color color) {
    const Sprite *sprite = get_asset(handle);
    if (!sprite) return; // an unknown sprite name was already reported by get_sprite
    // The first sprite added to an empty batch fixes the batch's atlas.
    if (!is_set(batch.atlas)) {
        batch.atlas = sprite->atlas;
    } else if (is_set(sprite->atlas) && !(sprite->atlas == batch.atlas)) {
        log_error("Trying to add sprite to batch that uses different atlas than the batch.\n"
                  "Use different batch or add the texture into the same atlas.\n");
        return;
    }
    const Vector2 w = {sprite->size.x * scale.x, sprite->size.y * scale.y};
    const Vector2 corners[4] = {{-0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, -0.5f}};
    const Color_U8 c = sprite_color_u8(color);
    // The index of the first new vertex is taken before pushing. Indices are absolute positions in
    // the batch's whole vertex array.
    const u32 n = (u32)batch.vertex_buffer.size();
    for (Vector2 k : corners) {
        Sprite_Batch_Vertex v;
        // Corner (-0.5,-0.5) lands exactly on `position`, so it is the quad's top-left. For
        // example, size 16x8, scale 2 and position (10,20) give w = (32,16), with x at 10 or 42
        // and y at 20 or 36.
        v.position = {k.x * w.x + position.x + w.x / 2, k.y * w.y + position.y + w.y / 2};
        // k + 0.5 is 0 or 1, so the UVs span uv_offset to uv_offset + uv_size in the same corner
        // order as the positions.
        v.uv = {(k.x + 0.5f) * sprite->uv_size.x + sprite->uv_offset.x,
                (k.y + 0.5f) * sprite->uv_size.y + sprite->uv_offset.y};
        v.color = c;
        batch.vertex_buffer.push_back(v);
    }
    // Two triangles, (0,1,2) and (2,3,0), share the diagonal from corner 0 to corner 2.
    for (u32 i : {n, n + 1, n + 2, n + 2, n + 3, n}) batch.index_buffer.push_back(i);
}

bool upload_sprite_batch(Sprite_Batch &batch) {
    // Both slots are emptied first, so an early false return never leaves the buffers of an
    // earlier frame for the caller to release twice.
    batch.prepared_gpu_resources[0] = {};
    batch.prepared_gpu_resources[1] = {};
    // Only the index array is checked, since add_sprite never adds vertices without indices.
    if (!vk || batch.index_buffer.empty()) return false;
    GPU_FreeListAllocator *shared = &vk->allocators.shared;
    bool ok_vertices = false, ok_indices = false;
    GPU_Buffer vertices = gpu_alloc_buffer(shared, batch.vertex_buffer.size() * sizeof(Sprite_Batch_Vertex),
                                           VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, "Sprite Batch Vertex Buffer", &ok_vertices);
    GPU_Buffer indices = gpu_alloc_buffer(shared, batch.index_buffer.size() * sizeof(u32),
                                          VK_BUFFER_USAGE_INDEX_BUFFER_BIT, "Sprite Batch Index Buffer", &ok_indices);
    // Each buffer is recorded as soon as it exists, even if the other allocation failed, so the
    // caller can still release the one that was made.
    if (ok_vertices) batch.prepared_gpu_resources[0] = vertices;
    if (ok_indices) batch.prepared_gpu_resources[1] = indices;
    if (!ok_vertices || !ok_indices) return false;
    // The arrays are copied straight through the allocations' pointers.
    memcpy(vertices.allocation.ptr, batch.vertex_buffer.data(), batch.vertex_buffer.size() * sizeof(Sprite_Batch_Vertex));
    memcpy(indices.allocation.ptr, batch.index_buffer.data(), batch.index_buffer.size() * sizeof(u32));
    return true;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Font loading
// ---------------------------------------------------------------------------------------------

using Json = nlohmann::json;

// Readers that never throw: a missing or mistyped member keeps the default. A number outside
// what its field can hold is a damaged file: it is logged with its member name and `ok` drops.
struct Json_Reader {
    const char *where = ""; // "atlas", "metrics", "glyphs[3]", ... for messages
    // The flag starts true and only ever drops, so one reader shared by several fields needs a
    // single check after all of them.
    bool ok = true;
};

// Only numbers count. A member holding the string "12", or a non-object parent, reads as missing
// and the caller's fallback is used.
static const Json *json_member(const Json &object, const char *key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? &*it : nullptr;
}

static void log_out_of_range(Json_Reader &r, const char *key, const Json &value, const char *range) {
    // dump() prints the raw JSON value, so the message shows the number as written in the file.
    log_error("Font description: %s.%s = %s is out of range (%s).", r.where, key, value.dump().c_str(), range);
    r.ok = false;
}

static f32 json_f32(Json_Reader &r, const Json &object, const char *key, f32 fallback = 0) {
    const Json *value = json_member(object, key);
    if (!value) return fallback;
    f64 v = value->get<f64>();
    // A double such as 1e39 is finite but does not fit in a 32-bit float, so it is logged and
    // replaced by the fallback.
    if (!std::isfinite(v) || std::fabs(v) > (f64)FLT_MAX) {
        log_out_of_range(r, key, *value, "a finite 32-bit float");
        return fallback;
    }
    return (f32)v;
}

// Integral values only, within [lo, hi]; large integers arrive as floats, so compare as f64.
static s64 json_integer(Json_Reader &r, const Json &object, const char *key, s64 lo, s64 hi, s64 fallback = 0) {
    const Json *value = json_member(object, key);
    if (!value) return fallback;
    f64 v = value->get<f64>();
    // The negated comparison also rejects NaN. For example, a width of 3.5 fails the floor test,
    // and 70000 exceeds the atlas bound of 65536.
    if (!(v >= (f64)lo && v <= (f64)hi) || v != std::floor(v)) {
        log_out_of_range(r, key, *value, format_string("an integer from %lld to %lld", (long long)lo, (long long)hi).c_str());
        return fallback;
    }
    if (value->is_number_integer()) return value->get<s64>(); // exact even beyond 2^53
    // A float such as 512.0 that passed the checks is converted exactly.
    return (s64)v;
}

static std::string json_string(const Json &object, const char *key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    // A missing or non-string member yields an empty string and is not treated as an error.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
static Bounds json_bounds(Json_Reader &r, const Json &object, const char *key) {
    Bounds b;
    if (!object.is_object()) return b;
    auto it = object.find(key);
    // Missing bounds leave all four edges at zero without an error. Bad numbers inside the bounds
    // still drop r.ok through json_f32.
    if (it == object.end() || !it->is_object()) return b;
    b.left = json_f32(r, *it, "left");
    b.bottom = json_f32(r, *it, "bottom");
    b.right = json_f32(r, *it, "right");
    b.top = json_f32(r, *it, "top");
    return b;
}

// Glyph indices far beyond any font's count are damaged data, not a reason to allocate.
constexpr s64 MSDF_MAX_GLYPH_INDEX = 1 << 20;
constexpr s64 MSDF_MAX_ATLAS_SIZE = 1 << 16; // pixels on a side; no GPU takes more

bool parse_msdf_font(std::string_view text, MSDF_Font *out) {
    // With exceptions disabled, a syntax error produces a discarded value instead of throwing.
    Json root = Json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return false;
    auto atlas = root.find("atlas"), metrics = root.find("metrics"), glyphs = root.find("glyphs");
    if (atlas == root.end() || !atlas->is_object() || metrics == root.end() || !metrics->is_object() ||
        glyphs == root.end() || !glyphs->is_array())
        return false;

    // The font is built in a local, so every false return leaves *out untouched.
    MSDF_Font font;
    Json_Reader r{"atlas"};
    font.atlas.type = json_string(*atlas, "type");
    font.atlas.distanceRange = (s32)json_integer(r, *atlas, "distanceRange", 0, INT32_MAX);
    font.atlas.size = json_f32(r, *atlas, "size");
    // A missing or out-of-range width falls back to 0, which the check after the height rejects.
    font.atlas.width = (s32)json_integer(r, *atlas, "width", 1, MSDF_MAX_ATLAS_SIZE);
    font.atlas.height = (s32)json_integer(r, *atlas, "height", 1, MSDF_MAX_ATLAS_SIZE);
    font.atlas.yOrigin = json_string(*atlas, "yOrigin");
    if (font.atlas.width <= 0 || font.atlas.height <= 0) return false;
    r.where = "metrics";
    font.metrics.emSize = json_f32(r, *metrics, "emSize");
    font.metrics.lineHeight = json_f32(r, *metrics, "lineHeight");
    font.metrics.ascender = json_f32(r, *metrics, "ascender");
    font.metrics.descender = json_f32(r, *metrics, "descender");
    font.metrics.underlineY = json_f32(r, *metrics, "underlineY");
    font.metrics.underlineThickness = json_f32(r, *metrics, "underlineThickness");
    // Atlas and metrics share one reader, so a bad number in either rejects the whole file. Glyph
    // errors only drop that glyph.
    if (!r.ok) return false;
    // Placed by their own index, so the list can be indexed by glyph index even when the file
    // lists them out of order; an index the file lacks stays an empty glyph, and so does an
    // entry with a damaged number.
    size_t position = 0;
    for (const Json &entry : *glyphs) {
        // The string is kept in the loop body because g_reader holds a pointer into it.
        std::string where = format_string("glyphs[%zu]", position++);
        Json_Reader g_reader{where.c_str()};
        // The fallback of -1 makes an entry without a valid index skip.
        s64 index = json_integer(g_reader, entry, "index", 0, MSDF_MAX_GLYPH_INDEX - 1, -1);
        Glyph g;
        g.advance = json_f32(g_reader, entry, "advance");
        g.planeBounds = json_bounds(g_reader, entry, "planeBounds");
        g.atlasBounds = json_bounds(g_reader, entry, "atlasBounds");
        // Every field is read before the skip, so each damaged number in the entry is still
        // logged.
        if (index < 0 || !g_reader.ok) continue;
        g.index = (u32)index;
        // Resizing fills gaps with default glyphs. For example, indices 3 then 1 give four
        // entries, with 0 and 2 left empty. A duplicate index overwrites the earlier entry.
        if ((u64)index >= font.glyphs.size()) font.glyphs.resize((size_t)index + 1);
        font.glyphs[(size_t)index] = g;
    }
    *out = std::move(font);
    return true;
}

static void print_to_console(const char *text) { platform_write_stdout(text, strlen(text)); }

Font load_font(std::string_view name, bool *success) {
    // Success stays false on every early return and is set only at the end.
    if (success) *success = false;
    std::string n(name);
    Resource_File ttf = read_resource("fonts/" + n + ".ttf");
    if (!ttf.found) {
        log_error("Could not load font file 'fonts/%s.ttf'.", n.c_str());
        return {};
    }
    Resource_File json = read_resource("fonts/" + n + ".json");
    MSDF_Font description;
    if (!json.found || !parse_msdf_font(std::string_view((const char *)json.bytes.data(), json.bytes.size()), &description)) {
        print_to_console("Could not load MSDF atlas description file.\n");
        return {};
    }
    Font font;
    // The packed bytes live for the whole run: no copy.
    font.fontface_data = hb_blob_create((const char *)ttf.bytes.data(), (unsigned)ttf.bytes.size(),
                                        HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    // Face 0 of the file is used.
    font.fontface = hb_face_create(font.fontface_data, 0);
    font.font = hb_font_create(font.fontface);
    font.msdf_font = std::move(description);

    std::string atlas_name = "fonts/" + n + ".png";
    Texture_Config config;
    config.auto_mipmap = false;
    config.mip_count = 1;
    config.format = 37; // VK_FORMAT_R8G8B8A8_UNORM: distances are data, not colours
    set_texture_config(atlas_name, config);
    font.texture = load_texture(atlas_name);
    if (success) *success = true;
    return font;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Shaping and text
// ---------------------------------------------------------------------------------------------

void free_font(Font &font) {
    // Objects are destroyed in the reverse order of creation. The null checks make this a no-op on
    // an empty Font, which is what init_text meets on its first run.
    if (font.font) hb_font_destroy(font.font);
    if (font.fontface) hb_face_destroy(font.fontface);
    if (font.fontface_data) hb_blob_destroy(font.fontface_data);
    font = Font{};
}

void init_text() {
    bool ok = false;
    free_font(text_state.font); // a second start-up (tests) replaces the font
    // If loading fails, `ok` is not checked and the font stays empty; shape_text then skips
    // hb_shape.
    text_state.font = load_font("sharetechmono", &ok);
    // The buffer is created once and reused by every later shaping call.
    if (!text_state.buffer) text_state.buffer = hb_buffer_create();
    text_state.language = hb_language_from_string("cs", -1);
    text_state.initialized = true;
}

void shape_text(const Font &font, hb_buffer_t *buffer, std::string_view text) {
    // Resetting clears both the previous glyphs and the previous properties, so the direction,
    // script and language below must be set again on each call.
    hb_buffer_reset(buffer);
    hb_buffer_pre_allocate(buffer, 1024);
    // The whole text is both the context and the run that is added.
    hb_buffer_add_utf8(buffer, text.data(), (int)text.size(), 0, (int)text.size());
    hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer, HB_SCRIPT_LATIN);
    // Falls back to "cs" when init_text has not run yet.
    hb_buffer_set_language(buffer, text_state.language ? text_state.language : hb_language_from_string("cs", -1));
    // Without a font, the buffer keeps unshaped codepoints instead of glyph indices.
    if (font.font) hb_shape(font.font, buffer, nullptr, 0);
}

void shape_text(std::string_view text) {
    // The buffer is created lazily, so this works before init_text.
    if (!text_state.buffer) text_state.buffer = hb_buffer_create();
    shape_text(text_state.font, text_state.buffer, text);
}

std::vector<Text_Vertex> layout_shaped_text(const Font &font, hb_buffer_t *buffer, f32 z, Vector2 *pen_out) {
    unsigned n = 0;
    hb_glyph_info_t *infos = hb_buffer_get_glyph_infos(buffer, &n);
    unsigned n_positions = 0;
    hb_glyph_position_t *positions = hb_buffer_get_glyph_positions(buffer, &n_positions);
    // Only glyphs that have both an info and a position are laid out.
    if (n_positions < n) n = n_positions;
    // HarfBuzz positions are in font units. For example, upem 1000, x_advance 600 and z = 32 give
    // 19.2 pixels.
    f32 u = font.fontface ? (f32)hb_face_get_upem(font.fontface) : 1.0f;
    if (u <= 0) u = 1;
    const f32 W = (f32)font.msdf_font.atlas.width, H = (f32)font.msdf_font.atlas.height;
    const std::vector<Glyph> &glyphs = font.msdf_font.glyphs;

    std::vector<Text_Vertex> vertices;
    vertices.reserve((size_t)n * 6);
    f32 x = 0, y = 0;
    for (unsigned i = 0; i < n; i++) {
        const hb_glyph_position_t &p = positions[i];
        u32 g = infos[i].codepoint; // after shaping: the glyph index
        // A glyph outside the description, or an atlas with zero size, produces no quad, but the
        // pen still advances.
        if (g < glyphs.size() && W > 0 && H > 0) {
            const Glyph &G = glyphs[g];
            f32 left = x + p.x_offset * z / u + G.planeBounds.left * z;
            f32 right = left + (G.planeBounds.right - G.planeBounds.left) * z;
            // Plane bounds are y-up in ems, so they are subtracted. For example, bottom -0.2, top
            // 0.8, z = 32 and y = 0 give a bottom of 6.4 and a top of -25.6.
            f32 bottom = y + p.y_offset * z / u - G.planeBounds.bottom * z;
            f32 top = bottom - (G.planeBounds.top - G.planeBounds.bottom) * z; // screen y grows downwards
            f32 s0 = G.atlasBounds.left / W, s1 = G.atlasBounds.right / W;
            // Atlas bounds count from the bottom, so t is flipped. For example, H = 256 and bottom
            // = 10 give t0 = 1 - 10/256.
            f32 t0 = 1 - G.atlasBounds.bottom / H, t1 = 1 - G.atlasBounds.top / H;
            // Six non-indexed vertices make two triangles, (right-top, left-top, left-bottom) and
            // (left-bottom, right-bottom, right-top), which matches the reservation of six per
            // glyph.
            vertices.push_back({{right, top}, {s1, t1}});
            vertices.push_back({{left, top}, {s0, t1}});
            vertices.push_back({{left, bottom}, {s0, t0}});
            vertices.push_back({{left, bottom}, {s0, t0}});
            vertices.push_back({{right, bottom}, {s1, t0}});
            vertices.push_back({{right, top}, {s1, t1}});
        }
        x += p.x_advance * z / u;
        y += p.y_advance * z / u;
    }
    if (pen_out) *pen_out = {x, y};
    return vertices;
}

GPU_Shaped_Text build_shaped_text(const Font &font, hb_buffer_t *buffer, f32 z, Vector2 position,
                                  GPU_FreeListAllocator *allocator) {
    GPU_Shaped_Text text;
    Vector2 pen;
    std::vector<Text_Vertex> vertices = layout_shaped_text(font, buffer, z, &pen);
    text.position = position;
    // The width is the final pen x, and the height is the descender scaled to pixels.
    text.size = {pen.x, z * font.msdf_font.metrics.descender};
    text.texture = font.texture;
    // Empty text or no Vulkan context returns a result with position, size and texture filled, but
    // no buffer and a vertex_count of 0.
    if (vertices.empty() || !vk) return text;
    bool ok = false;
    text.buffer = gpu_alloc_buffer(allocator, vertices.size() * sizeof(Text_Vertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                   "Unknown", &ok);
    // On allocation failure, vertex_count stays 0.
    if (!ok) return text;
    memcpy(text.buffer.allocation.ptr, vertices.data(), vertices.size() * sizeof(Text_Vertex));
    text.vertex_count = (u32)vertices.size();
    return text;
}

f32 text_line_height(f32 size) {
    f32 line = text_state.font.msdf_font.metrics.lineHeight;
    // lineHeight is in ems, and 1.2 is used when it is missing or zero. For example, size 20 with
    // no metrics gives 24.
    return (line > 0 ? line : 1.2f) * size;
}
