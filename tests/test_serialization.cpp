// Entity text format: float format, entity files and field lists written and read back, and the
// reader's handling of bad input.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "assets/assets.h"
#include "editor/editor.h"
#include "world/entity.h"
#include "world/brush.h"
#include "core/log.h"
#include "log_capture.h"
#include "world/serialization.h"

// Refers to the error lines the capture collects; it is shared by every test here and cleared in
// SetUp.
static std::vector<std::string> &logged = captured_log().errors;

struct Serialization : ::testing::Test {
    std::vector<Slot> read;
    // Console output is muted before capture starts, and the asset registry is emptied so handles
    // start afresh in every test.
    void SetUp() override {
        logged.clear();
        log_set_console_enabled(false);
        start_log_capture();
        clear_asset_registry();
    }
    // Brushes read back are freed before the log hook is removed, and the registry is emptied
    // again so no names carry into the next test.
    void TearDown() override {
        free_slots(read);
        log_set_test_hook(nullptr);
        log_set_console_enabled(true);
        clear_asset_registry();
    }
    // Only Brush_Entity payloads are freed, through free_brush; slots of other types are simply
    // dropped with the vector.
    static void free_slots(std::vector<Slot> &slots) {
        for (Slot &s : slots)
            if (s.data.type == Entity_Type::Brush_Entity) free_brush(s.data.payload.brush.brush);
        slots.clear();
    }
    // The previous result is freed before it is replaced, so a test can call this many times; the
    // returned reference is to the fixture's vector, and its contents change on the next call.
    std::vector<Slot> &read_files(std::vector<Serialized_Entity> files) {
        free_slots(read);
        read = read_entity_files(files);
        return read;
    }
};

// Prepares storage for the given type and marks the slot occupied, as the writer expects.
static Slot make_slot(Entity_Type type, u64 gen = 0) {
    Slot s;
    init_entity_storage(s.data, type);
    s.gen = gen;
    s.occupied = true;
    return s;
}

// Six decimal places, then trailing zeros and a bare point are dropped: -1e-7 rounds to "-0" and
// keeps its sign, and the f32 nearest 0.109343 still prints as 0.109343.
TEST(FormatFloat, SixDecimalsTrimmedAndSignedZeroKept) {
    struct Case {
        f64 value;
        const char *text;
    } cases[] = {{-1e-7, "-0"}, {1.25, "1.25"},      {3.0, "3"},         {0.5, "0.5"}, {-10, "-10"},
                 {-0.0, "-0"},  {0.000023, "0.000023"}, {-8.193003, "-8.193003"}, {0, "0"},   {100, "100"},
                 {(f32)0.109343, "0.109343"}};
    for (const Case &c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.value;
    // Fixed notation prints every integer digit: 1e300 gives 301 characters.
    std::string huge = format_float(1e300); // not cut off at some buffer size
    EXPECT_EQ(huge.size(), 301u);
    EXPECT_EQ(huge[0], '1');
}

TEST_F(Serialization, TransformFileMatchesTheFormat) {
    Slot s = make_slot(Entity_Type::Transform);
    s.data.payload.transform.position = {0, 0.5f, -10};
    // The first line is "id|gen", then the type line; rotation keeps its identity default of 0 0 0
    // 1.
    EXPECT_EQ(entity_file_text(1, 0, s), "1|0\nTYPE(Transform)\nposition = 0 0.5 -10\nrotation = 0 0 0 1\n");
}

TEST_F(Serialization, BrushEntityFileMatchesTheFormat) {
    Slot s = make_slot(Entity_Type::Brush_Entity);
    Brush_Entity &b = s.data.payload.brush;
    b.transform = {Entity_Type::Transform, 3, 0};
    // Normals with -0 components check that the sign of zero survives the text.
    const Plane planes[] = {{{1, 0.5f, 0.5f}, {-1, -0.f, -0.f}},   {{-1.25f, 0.5f, 0.5f}, {1, -0.f, -0.f}},
                            {{0, -0.75f, 0}, {-0.f, -1, -0.f}},    {{0, -10.25f, 0}, {-0.f, 1, -0.f}},
                            {{0, 0.5f, 13.25f}, {-0.f, -0.f, -1}}, {{0, 0.5f, -1.75f}, {-0.f, -0.f, 1}}};
    for (const Plane &p : planes) {
        array_add(b.brush.planes, p);
        array_add(b.brush.colors, Color{1, 1, 1, 1});
    }
    // Each plane is written as P(position) N(normal) C(color), all on the brush line; a material
    // that was never set is written as A(missing).
    std::string text = entity_file_text(2, 0, s);
    EXPECT_EQ(text, "2|0\nTYPE(Brush_Entity)\ntransform = E(3,0)\nbrush = P(1 0.5 0.5) N(-1 -0 -0) C(1 1 1 1) "
                    "P(-1.25 0.5 0.5) N(1 -0 -0) C(1 1 1 1) P(0 -0.75 0) N(-0 -1 -0) C(1 1 1 1) P(0 -10.25 0) "
                    "N(-0 1 -0) C(1 1 1 1) P(0 0.5 13.25) N(-0 -0 -1) C(1 1 1 1) P(0 0.5 -1.75) N(-0 -0 1) C(1 1 1 1)\n"
                    "material = A(missing)\n");

    std::vector<Slot> &back = read_files({{"levels/x/2_0.txt", text}});
    // Slots are indexed by id, so a file for id 2 gives three slots.
    ASSERT_EQ(back.size(), 3u);
    const Brush &r = back[2].data.payload.brush.brush;
    ASSERT_EQ(r.planes.count, 6);
    ASSERT_EQ(r.colors.count, 6);
    EXPECT_EQ(r.planes[1].position.x, -1.25f);
    EXPECT_TRUE(std::signbit(r.planes[0].normal.y)); // "-0" reads back as negative zero
    // A brush read from a file comes back marked dirty.
    EXPECT_TRUE(r.is_dirty);
    EXPECT_EQ(entity_file_text(2, 0, back[2]), text);
    // Frees the brush this test built; the one read back is freed by the fixture.
    free_brush(b.brush);
}

// Puts a distinct value into every serialised field, walking the field table like the writer.
static void fill_fields(const Type_Info *type, u8 *record, int &counter) {
    // The counter rises for every serialised field, nested ones included, so no two fields share a
    // value and a field written or read in the wrong place shows up.
    for (u32 i = 0; i < type->field_count; i++) {
        const Field_Info &f = type->fields[i];
        if (f.notes & NOTE_DONT_SERIALIZE) continue;
        u8 *p = record + f.offset;
        counter++;
        switch (f.type->kind) {
        case Type_Kind::Integer: {
            // The value is counter * 3 cut to the field's size, so small integer types take the
            // low bytes of a value that fits.
            u64 v = (u64)counter * 3;
            memcpy(p, &v, f.type->size); // little-endian: the low bytes
            break;
        }
        case Type_Kind::Float:
            // Multiples of -0.25 are exact in both float sizes, so they print and read back
            // without rounding.
            if (f.type->size == 4) *(f32 *)p = -0.25f * (f32)counter;
            else *(f64 *)p = -0.25 * counter;
            break;
        // Flipping the default makes sure the written value is not the default.
        case Type_Kind::Bool: *(bool *)p = !*(bool *)p; break;
        case Type_Kind::Struct:
            // Only plain structs are walked into; other structs are left as they are.
            if (f.type->is_plain) fill_fields(f.type, p, counter);
            break;
        case Type_Kind::Entity_Reference: {
            // The reference keeps the field's target type, with id counter and gen counter + 1.
            Generic_Entity_Reference r = {(Entity_Type)f.type->target, (u64)counter, (u64)counter + 1};
            memcpy(p, (const void *)&r, sizeof(r));
            break;
        }
        case Type_Kind::Asset: {
            std::string name = format_string("assets/thing_%d", counter);
            Generic_Asset a = {(Asset_Type)f.type->target, (u64)counter, 0};
            // Registering the name lets the writer print it and the reader turn it back into the
            // same handle.
            register_asset_name(name, a);
            memcpy(p, (const void *)&a, sizeof(a));
            break;
        }
        case Type_Kind::Brush: {
            Brush &b = *(Brush *)p;
            // A box brush with one plane moved and one colour changed, so planes and colours are
            // not all alike.
            b = make_box_brush(2);
            b.planes[3].position.y = -0.5f;
            b.colors[2] = Color{1, 0.1f, 0.1f, 1};
            break;
        }
        default: break;
        }
    }
}

TEST_F(Serialization, EveryEntityTypeRoundTrips) {
    // The X macro expands to one enumerator per entity type, so a new type is covered here without
    // editing the test.
    const Entity_Type types[] = {
#define X(T, member, in_files) Entity_Type::T,
        ENTITY_TYPES(X)
#undef X
    };
    // Assets resolve through the registry: the filler registers the names it hands out.
    for (Entity_Type type : types) {
        SCOPED_TRACE(entity_type_name(type));
        if (!entity_type_in_files(type)) continue; // the reader refuses it (EntityFileReadingErrors)
        Slot s = make_slot(type, 7);
        int counter = 0;
        // This filler walks the same field table as the writer, so every serialised field gets a
        // value.
        fill_fields(entity_type_description(type).info, s.data.payload.bytes, counter);
        std::string text = entity_file_text(4, 7, s);
        std::vector<Slot> &back = read_files({{"levels/x/4_7.txt", text}});
        // Id 4 gives five slots.
        ASSERT_EQ(back.size(), 5u);
        EXPECT_TRUE(back[4].occupied);
        EXPECT_EQ(back[4].gen, 7u);
        EXPECT_EQ(back[4].data.type, type);
        // Writing the read slot gives the same text, which checks every field in both directions
        // at once.
        EXPECT_EQ(entity_file_text(4, 7, back[4]), text);
        EXPECT_TRUE(logged.empty()) << logged[0];
        // Frees the brush made by the filler; the read copy is freed on the next read or in
        // TearDown.
        if (type == Entity_Type::Brush_Entity) free_brush(s.data.payload.brush.brush);
    }
}

TEST_F(Serialization, FieldsOfEachTypeComeBackBitForBit) {
    Slot s = make_slot(Entity_Type::Mesh_Entity);
    Mesh_Entity &m = s.data.payload.mesh;
    m.transform = {Entity_Type::Transform, 12, 3};
    // -0.f checks the sign of zero inside a vector.
    m.local_position = {1.5f, -0.f, 2};
    m.local_rotation = {0, 90, 0};
    // add_asset registers the names, so the asset fields are written by name and read back to the
    // same handles.
    m.mesh = add_asset<Mesh>("meshes/cone.glb", Mesh{});
    m.material = add_asset<Material>("materials/tree.mat", Material{});
    m.transparent = true;
    m.color = {0.25f, 0.5f, 1};
    std::vector<Slot> &back = read_files({{"9_1.txt", entity_file_text(9, 1, s)}});
    ASSERT_EQ(back.size(), 10u);
    // The whole payload matches the original byte for byte.
    EXPECT_EQ(memcmp(back[9].data.payload.bytes, s.data.payload.bytes, sizeof(Mesh_Entity)), 0);

    Slot p = make_slot(Entity_Type::Particle_Emitter);
    p.data.payload.particle_emitter.max_count = -42;
    Slot a = make_slot(Entity_Type::Audio_Source_2D);
    // The largest u64 checks that integers are not read through a narrower or signed type.
    a.data.payload.audio_source_2d.channel = 18446744073709551615ull;
    a.data.payload.audio_source_2d.volume = 0.75f;
    // Two files with ids 0 and 1, read in one call, give two slots.
    back = read_files({{"0_0.txt", entity_file_text(0, 0, p)}, {"1_0.txt", entity_file_text(1, 0, a)}});
    EXPECT_EQ(back[0].data.payload.particle_emitter.max_count, -42);
    EXPECT_EQ(back[1].data.payload.audio_source_2d.channel, 18446744073709551615ull);
    EXPECT_EQ(back[1].data.payload.audio_source_2d.volume, 0.75f);
}

TEST_F(Serialization, NonFiniteFloatsReadBackAsWritten) {
    Slot s = make_slot(Entity_Type::Transform);
    s.data.payload.transform.position = {INFINITY, -INFINITY, NAN};
    std::string text = entity_file_text(0, 0, s);
    // Non-finite values are printed as inf, -inf and nan.
    EXPECT_NE(text.find("position = inf -inf nan\n"), std::string::npos) << text;
    std::vector<Slot> &back = read_files({{"0_0.txt", text}});
    ASSERT_EQ(back.size(), 1u);
    Vector3 p = back[0].data.payload.transform.position;
    EXPECT_EQ(p.x, INFINITY);
    EXPECT_EQ(p.y, -INFINITY);
    EXPECT_TRUE(std::isnan(p.z));
    EXPECT_EQ(entity_file_text(0, 0, back[0]), text);
}

TEST_F(Serialization, EditorStateFieldListRoundTrips) {
    Editor_Persisted_State state;
    std::string text;
    // Written from a default-constructed state; selected_entities is not among the fields written.
    write_fields(type_info_of<Editor_Persisted_State>(), &state, text);
    EXPECT_EQ(text, "camera_pitch = 35\ncamera_yaw = 40\ncamera_position = -10 10 -10\n"
                    "camera_position_target = -10 10 -10\ncamera_position_velocity = 0 0 0\ncamera_fov = 85\n"
                    "camera_multiplier = 1\nloaded_level = testing\nprimary_selected_entity = 0\n");

    Editor_Persisted_State changed;
    changed.camera_pitch = -12.5f;
    changed.camera_position = {1, 2, 3};
    // A value with a space is read to the end of its line.
    changed.loaded_level = "arena two";
    changed.primary_selected_entity = 77;
    changed.selected_entities = {1, 2};
    text.clear();
    write_fields(type_info_of<Editor_Persisted_State>(), &changed, text);
    Editor_Persisted_State back;
    read_fields(text, &back, type_info_of<Editor_Persisted_State>());
    EXPECT_EQ(back.camera_pitch, -12.5f);
    EXPECT_EQ(back.camera_position, (Vector3{1, 2, 3}));
    EXPECT_EQ(back.loaded_level, "arena two");
    EXPECT_EQ(back.primary_selected_entity, 77u);
    // selected_entities is not written, so it stays empty on the way back.
    EXPECT_TRUE(back.selected_entities.empty());
    EXPECT_TRUE(logged.empty());
}

// A record with the kinds entity types lack.
struct Odd_Record {
    Asset<Sprite> sprite;
    Asset<Material> material;
    bool flag = true;
    u16 small = 5;
    s8 tiny = 0;
    f64 wide = 0;
    // The defaults differ from what reading a bad value gives, so a line that was not applied
    // shows as its default.
    std::string text = "unchanged";
};
REFLECT_STRUCT(Odd_Record, false, FIELD(Odd_Record, sprite, 0), FIELD(Odd_Record, material, 0), FIELD(Odd_Record, flag, 0),
               FIELD(Odd_Record, small, 0), FIELD(Odd_Record, tiny, 0), FIELD(Odd_Record, wide, 0),
               FIELD(Odd_Record, text, 0))

TEST_F(Serialization, FieldValuesParsePerKind) {
    // Integers wrap to the field's size (70000 in a u16 is 4464); an unsigned field reads "-3" and
    // text without digits as 0; leading spaces and a '+' are allowed and reading stops at the
    // first non-digit. "inf" and "nan" are read as prefixes, so "info" is infinity and "in" is 0.
    // A bool is false when its value starts with "false"; an empty value or "maybe" leaves it
    // true. A string keeps trailing spaces, and a last line without '\n' is not applied.
    struct Case {
        const char *text;
        void (*check)(const Odd_Record &r);
        const char *message; // expected log line, or nullptr for none
    } cases[] = {
        {"small = 70000\n", [](const Odd_Record &r) { EXPECT_EQ(r.small, (u16)70000); }, nullptr},
        {"small = -3\n", [](const Odd_Record &r) { EXPECT_EQ(r.small, 0); }, nullptr}, // unsigned: no sign
        {"small = abc\n", [](const Odd_Record &r) { EXPECT_EQ(r.small, 0); }, nullptr},
        {"small =   12xyz\n", [](const Odd_Record &r) { EXPECT_EQ(r.small, 12); }, nullptr},
        {"tiny = -128\n", [](const Odd_Record &r) { EXPECT_EQ(r.tiny, -128); }, nullptr},
        {"tiny = +7\n", [](const Odd_Record &r) { EXPECT_EQ(r.tiny, 7); }, nullptr},
        {"wide = -2.5\n", [](const Odd_Record &r) { EXPECT_EQ(r.wide, -2.5); }, nullptr},
        {"wide = 99999999999999999999999\n", [](const Odd_Record &r) { EXPECT_EQ(r.wide, 1e23); }, nullptr},
        {"wide = nan\n", [](const Odd_Record &r) { EXPECT_TRUE(std::isnan(r.wide)); }, nullptr},
        {"wide = -inf\n", [](const Odd_Record &r) { EXPECT_EQ(r.wide, -INFINITY); }, nullptr},
        {"wide = info\n", [](const Odd_Record &r) { EXPECT_EQ(r.wide, INFINITY); }, nullptr},
        {"wide = -infinity\n", [](const Odd_Record &r) { EXPECT_EQ(r.wide, -INFINITY); }, nullptr},
        {"wide = in\n", [](const Odd_Record &r) { EXPECT_EQ(r.wide, 0); }, nullptr},
        {"flag = \n", [](const Odd_Record &r) { EXPECT_TRUE(r.flag); }, nullptr},
        {"flag = false\n", [](const Odd_Record &r) { EXPECT_FALSE(r.flag); }, nullptr},
        {"flag = falsehood\n", [](const Odd_Record &r) { EXPECT_FALSE(r.flag); }, nullptr},
        {"flag = maybe\n", [](const Odd_Record &r) { EXPECT_TRUE(r.flag); }, nullptr},
        {"text = two words \n", [](const Odd_Record &r) { EXPECT_EQ(r.text, "two words "); }, nullptr},
        {"text = \n", [](const Odd_Record &r) { EXPECT_EQ(r.text, ""); }, nullptr},
        {"text = last", [](const Odd_Record &r) { EXPECT_EQ(r.text, "unchanged"); }, nullptr}, // no line break
        {"small = 9", [](const Odd_Record &r) { EXPECT_EQ(r.small, 5); }, nullptr},
        {"sprite = A(ui/arrow)\n",
         [](const Odd_Record &r) {
             EXPECT_EQ(r.sprite.type, Asset_Type::Sprite); // reset to the unset handle of its type
             EXPECT_FALSE(is_set(r.sprite));
         },
         "Don't know how to deserialize asset type Sprite"},
        {"material = A(missing)\n",
         [](const Odd_Record &r) {
             // A name with no registered asset gives a handle of type None, unlike the Sprite case
             // above.
             EXPECT_EQ(r.material.type, Asset_Type::None);
             EXPECT_FALSE(is_set(r.material));
         },
         nullptr},
        {"material = A(materials/tree.mat)\n", [](const Odd_Record &r) { EXPECT_EQ(r.material.id, 0u); }, nullptr},
        {"material = A(materials/tree.mat\n", [](const Odd_Record &r) { EXPECT_EQ(r.material.id, 0u); }, nullptr},
        // Resynchronises one character at a time: the next line is consumed as part of a name.
        {"small 4\nflag = false\n", [](const Odd_Record &r) { EXPECT_TRUE(r.flag); },
         "   -> expected \"=\" as a separating character in field list"},
        {"colour = 1\nsmall = 8\n", [](const Odd_Record &r) { EXPECT_EQ(r.small, 8); },
         "   -> skipping field \"colour\" because is not present in the struct!"},
        {"Small = 8\n", [](const Odd_Record &r) { EXPECT_EQ(r.small, 5); },
         "   -> skipping field \"Small\" because is not present in the struct!"},
        {"", [](const Odd_Record &r) { EXPECT_EQ(r.small, 5); }, nullptr},
        {"nospace", [](const Odd_Record &r) { EXPECT_EQ(r.small, 5); }, nullptr},
        {"small ", [](const Odd_Record &r) { EXPECT_EQ(r.small, 5); },
         "   -> expected \"=\" as a separating character in field list"},
    };
    // Each case starts from a fresh registry with tree.mat registered first, so it always gets id
    // 0, and from a fresh record whose defaults show which lines were applied.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        clear_asset_registry();
        add_asset<Material>("materials/tree.mat", Material{});
        logged.clear();
        Odd_Record r;
        read_fields(c.text, &r, type_info_of<Odd_Record>());
        c.check(r);
        // Only the first logged line is compared; the other cases must log nothing at all.
        if (c.message) {
            ASSERT_FALSE(logged.empty());
            EXPECT_EQ(logged[0], c.message);
        } else {
            EXPECT_TRUE(logged.empty()) << logged[0];
        }
    }
}

// Numbers are read to the nearest double, as the standard reader rounds them: the short forms the
// writer prints, the long ones that need more than 53 bits, and what the reader has always refused.
TEST_F(Serialization, NumbersReadToTheNearestDouble) {
    // 401 digits, beyond the range of a double.
    static const std::string huge = "1" + std::string(400, '0');
    // Reading stops at the first character it cannot use: "1e5" reads as 1 because exponents are
    // not read, "7 8" as 7, and "5." as 5; text with no digits and numbers beyond a double read as
    // 0.
    struct Case {
        const char *text;
        f64 value;
    } cases[] = {
        {"0.109343", 0.109343},   {"-8.193003", -8.193003}, {"2.5", 2.5},
        {"0.1", 0.1},             {"123.456789", 123.456789}, {"0.0000001", 1e-7},
        {"  +3.75", 3.75},        {".5", 0.5},               {"-.25", -0.25},
        {"5.", 5},                {"1e5", 1},                {"7 8", 7},
        {"9007199254740992", 9007199254740992.0},            {"9007199254740993", 9007199254740993.0},
        {"1234567890123456789", 1234567890123456789.0},      {"12345678901234567890.5", 12345678901234567890.5},
        {"0.30000000000000004", 0.30000000000000004},        {"0.00000000000000000000001", 1e-23},
        {"0.000000000000000000000000000000000000000000001", 1e-45},
        {"abc", 0},               {"-", 0},                  {".", 0},
        {huge.c_str(), 0}, // beyond a double: 0, as always
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Odd_Record r;
        // 42 is no case's answer, so a case that leaves the field untouched fails.
        r.wide = 42;
        read_fields(std::string("wide = ") + c.text + "\n", &r, type_info_of<Odd_Record>());
        EXPECT_EQ(r.wide, c.value);
    }
    Odd_Record r;
    read_fields("wide = -0\n", &r, type_info_of<Odd_Record>());
    EXPECT_TRUE(r.wide == 0 && std::signbit(r.wide));

    // Whatever the writer prints comes back as the standard reader makes it.
    u64 state = 12345;
    // 20000 values from a 64-bit linear congruential generator with a fixed seed, so every run
    // tests the same values; r is reused, and each read overwrites wide.
    for (int i = 0; i < 20000; i++) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits of the state, a non-negative integer a double holds exactly, divided by
        // a power of two from 2^0 to 2^59, spreads the values over many magnitudes and digit
        // counts.
        f64 v = (f64)(s64)(state >> 11) / (f64)(1ull << (state % 60));
        std::string text = format_float(i % 2 ? v : -v);
        f64 expected = 0;
        // The expected value is std::from_chars in fixed format on the text after any '-', with
        // the sign put back afterwards.
        std::from_chars(text.data() + (text[0] == '-'), text.data() + text.size(), expected, std::chars_format::fixed);
        if (text[0] == '-') expected = -expected;
        read_fields("wide = " + text + "\n", &r, type_info_of<Odd_Record>());
        ASSERT_EQ(r.wide, expected) << text;
    }
}

// A brush may hold BRUSH_MAX_PLANES planes: a file with more keeps that many and says which file
// it was, whatever the planes hold (the empty "P() N() C()" groups of a damaged file included).
TEST_F(Serialization, BrushPlanesBeyondTheLimitAreLeftOutAndTheFileNamed) {
    for (const char *group : {"P(1 0.5 0.5) N(-1 -0 -0) C(1 1 1 1)", "P() N() C()"}) {
        SCOPED_TRACE(group);
        std::string text = "2|0\nTYPE(Brush_Entity)\nbrush =";
        // 1498 groups, far past the limit.
        for (int i = 0; i < 1498; i++) text += std::string(" ") + group;
        text += "\n";
        logged.clear();
        std::vector<Slot> &slots = read_files({{"levels/arena/2_0.txt", text}});
        ASSERT_EQ(slots.size(), 3u);
        EXPECT_EQ(slots[2].data.payload.brush.brush.planes.count, BRUSH_MAX_PLANES);
        EXPECT_EQ(slots[2].data.payload.brush.brush.colors.count, BRUSH_MAX_PLANES);
        ASSERT_EQ(logged.size(), 1u);
        // The message carries the name the file was handed to the reader under.
        EXPECT_EQ(logged[0], "levels/arena/2_0.txt: a brush has more than 256 planes; only the first 256 are kept.");
    }
}

TEST_F(Serialization, EntityFileReadingErrors) {
    // The header must be complete: an id, '|', a gen, a line break, then TYPE(name) with its own
    // line break; anything short of that is refused with the "invalid entity file" message, which
    // names the file without its directory or extension.
    struct Case {
        const char *text;
        const char *message;
        bool slot_made;
    } cases[] = {
        {"", " - invalid entity file \"3_0\"!", false},
        {"x|0\nTYPE(Transform)\n", " - invalid entity file \"3_0\"!", false},
        {"3", " - invalid entity file \"3_0\"!", false},
        {"3|0", " - invalid entity file \"3_0\"!", false},
        {"3|0\n", " - invalid entity file \"3_0\"!", false},
        {"3|0\nTIPE(Transform)\n", " - invalid entity file \"3_0\"!", false},
        {"3|0\nTYPE(Transform", " - invalid entity file \"3_0\"!", false},
        {"3|0\nTYPE(Transform)", " - invalid entity file \"3_0\"!", false},
        {"4000000000|0\nTYPE(Transform)\n", "levels/testing/3_0.txt: entity id 4000000000 is above 65535, the largest a level holds; the file is skipped.", false},
        // One id costs a slot for every id below it: a tiny file must not cost hundreds of megabytes.
        {"1048575|0\nTYPE(Transform)\n", "levels/testing/3_0.txt: entity id 1048575 is above 65535, the largest a level holds; the file is skipped.", false},
        {"65535|0\nTYPE(Transform)\n", nullptr, false},
        {"3|0\nTYPE(Player)\n", " - unknown entity type \"Player\"!\n", false},
        {"3|0\nTYPE(Player_Ride)\n", " - unknown entity type \"Player_Ride\"!\n", false},
        {"3|0\nTYPE(Transform)\n", nullptr, true},
        {"3|0\nTYPE(Transform)\nposition = 1 2 3", nullptr, true}, // last line not applied
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        logged.clear();
        std::vector<Slot> &slots = read_files({{"levels/testing/3_0.txt", c.text}});
        // Three outcomes: a slot made for id 3 gives four slots; a refused file gives none; id
        // 65535 is accepted with nothing logged and gives ENTITY_FILE_MAX_ID slots.
        EXPECT_EQ(slots.size(), c.slot_made ? 4u : c.message ? 0u : (size_t)ENTITY_FILE_MAX_ID);
        if (c.slot_made) {
            // A body line without a final line break is not applied, so the position keeps its
            // zero default.
            EXPECT_EQ(slots[3].data.payload.transform.position, (Vector3{0, 0, 0}));
        }
        if (c.message) {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0], c.message);
        } else {
            EXPECT_TRUE(logged.empty()) << logged[0];
        }
    }
}

TEST_F(Serialization, EntityFileValuesAndSlots) {
    // Five files with ids 0, 4, 4, 6 and 7 give eight slots.
    std::vector<Slot> &slots = read_files({
        {"0_0.txt", "0|0\nTYPE(Transform)\nrotation = 0 1 0 0\n"},
        {"4_1.txt", "4|1\nTYPE(Transform)\nposition = 1 2 3\n"},
        {"4_2.txt", "4|2\nTYPE(Transform)\nposition = 5 6 7\n"},
        {"6_0.txt", "6|0\nTYPE(Mesh_Entity)\ntransform = E(4,x)\ncolour = 1 0 0\ncolor = 1 0 0\nmaterial = "
                    "A(missing)\ntransparent = \n"},
        {"7_0.txt", "7|0\nTYPE(Particle_Emitter)\nstate_ready = true\nmax_count = 12\n"},
    });
    ASSERT_EQ(slots.size(), 8u);
    // A rotation of 0 1 0 0 is replaced whole by the identity.
    EXPECT_EQ(slots[0].data.payload.transform.rotation.w, 1); // w of 0 becomes the identity
    EXPECT_EQ(slots[0].data.payload.transform.rotation.y, 0);
    // Ids with no file are free slots with gen 0.
    for (int i : {1, 2, 3, 5}) {
        EXPECT_FALSE(slots[i].occupied);
        EXPECT_EQ(slots[i].gen, 0u);
    }
    EXPECT_EQ(slots[4].gen, 2u); // the later file wins
    EXPECT_EQ(slots[4].data.payload.transform.position, (Vector3{5, 6, 7}));
    EXPECT_EQ(slots[4].data.payload.transform.rotation.w, 1); // no rotation line: default

    const Mesh_Entity &m = slots[6].data.payload.mesh;
    // The unparsable E(4,x) leaves a null reference that still has its type.
    EXPECT_TRUE(is_null(m.transform));
    EXPECT_EQ(m.transform.type, Entity_Type::Transform);
    EXPECT_EQ(m.color, (Vector3{1, 0, 0}));
    EXPECT_EQ(m.material.type, Asset_Type::None);
    EXPECT_FALSE(is_set(m.material));
    // An empty value leaves the bool at its default, false.
    EXPECT_FALSE(m.transparent);
    EXPECT_FALSE(slots[7].data.payload.particle_emitter.state_ready); // dont_serialize lines are ignored
    EXPECT_EQ(slots[7].data.payload.particle_emitter.max_count, 12);

    // Errors are logged in file order.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "   -> could not parse Entity_Reference");
    EXPECT_EQ(logged[1], "   -> skipping field \"colour\" because is not present in the struct!");
}

// A big level is read on two threads; what comes out must be what one thread reading the files
// in order makes: the slots (a later file of an id wins, whichever part of the files each is in,
// and ids beyond the number of files), the messages in order, and the asset handles, which
// depend on the order in which new assets are loaded.
TEST_F(Serialization, ReadingOnTwoThreadsGivesWhatOneThreadGives) {
    // A brush body whose material name is filled in per file.
    const char *brush = "TYPE(Brush_Entity)\ntransform = E(3,0)\nbrush = P(1 0.5 0.5) N(-1 -0 -0) C(1 1 1 1) "
                        "P(-1.25 0.5 0.5) N(1 -0 -0) C(1 0.1 0.1 1)\nmaterial = A(%s)\n";
    // "missing" names no asset; pine_tree_01.mat is loaded before each read.
    const char *materials[] = {"materials/tree.mat", "missing", "materials/pine_tree_01.mat"};
    const char *clips[] = {"audio/footsteps/snow/01.opus", "missing", "audio/footsteps/snow/02.opus"};
    std::vector<Serialized_Entity> files;
    auto add = [&files](u64 id, u64 gen, const std::string &body) {
        files.push_back({format_string("levels/mix/%llu_%llu.txt", (unsigned long long)id, (unsigned long long)gen),
                         format_string("%llu|%llu\n", (unsigned long long)id, (unsigned long long)gen) + body});
    };
    for (u64 i = 0; i < 60; i++) {
        // 7 is invertible mod 37, so i and i + 37 map to the same id.
        u64 id = i * 7 % 37; // files 0-22 share their ids with files 37-59
        const char *material = materials[i % 3], *clip = clips[i % 3];
        // Six kinds cycle: transforms, brushes, meshes with an unparsable reference and an unknown
        // field, audio sources, refused files, and brushes at ids past the number of files.
        switch (i % 6) {
        case 0: add(id, i, "TYPE(Transform)\nposition = 1.5 -2 3\nrotation = 0 1 0 0\n"); break;
        case 1: add(id, i, format_string(brush, material)); break;
        case 2:
            add(id, i, format_string("TYPE(Mesh_Entity)\ntransform = E(%llu,x)\nmaterial = A(%s)\ncolour = 1\n",
                                     (unsigned long long)i, material));
            break;
        case 3: add(id, i, format_string("TYPE(Audio_Source_3D)\nclip = A(%s)\nrange = 4.25\n", clip)); break;
        // Among these files, i % 4 picks between a cut-off header and the unknown type Player.
        case 4: add(id, i, i % 4 ? "TYPE(Player)\n" : "TYPE(Transform"); break;
        default: add(id + 40 + i, i, format_string(brush, material)); break; // beyond the number of files
        }
    }
    // 7 * 50 % 37 is 17, the id of files 13 and 50, so id 17 is named three times.
    add(7 * 50 % 37, 99, format_string(brush, "materials/tree.mat")); // an id the helper's part holds twice
    // Id 205 is past every other id, so there are 206 slots, and its gen 2 file must win.
    add(205, 1, "TYPE(Transform)\n");                                 // beyond, and named twice
    add(205, 2, format_string(brush, "missing"));

    struct Result {
        std::vector<std::string> texts, logs;
        std::vector<std::vector<u8>> assets; // raw handles: ids follow the order of loading
    };
    auto read_all = [&](s64 two_threads_from, s64 chunk_files, s64 helper_waits_for) {
        clear_asset_registry();
        // pine_tree_01.mat has a handle before reading starts, so files naming it find it already
        // registered.
        load_material("materials/pine_tree_01.mat"); // a name the helper finds in the registry itself
        logged.clear();
        serialization_test_hooks.read_on_two_threads_from = two_threads_from;
        serialization_test_hooks.read_chunk_files = chunk_files;
        serialization_test_hooks.read_helper_waits_for = helper_waits_for;
        std::vector<Slot> &slots = read_files(files);
        // The hooks are reset straight after the read, so nothing after it runs with them.
        serialization_test_hooks = {};
        Result r;
        for (u64 i = 0; i < slots.size(); i++) {
            const Slot &s = slots[i];
            // Free slots are recorded by gen, so a slot freed or kept differently also shows.
            r.texts.push_back(s.occupied ? entity_file_text(i, s.gen, s) : format_string("free %llu", (unsigned long long)s.gen));
            const Type_Info *info = s.occupied ? entity_type_description(s.data.type).info : nullptr;
            // Collects the raw bytes of every asset field, since handle ids depend on the order in
            // which assets were loaded.
            for (u32 f = 0; info && f < info->field_count; f++)
                if (info->fields[f].type->kind == Type_Kind::Asset)
                    r.assets.emplace_back(s.data.payload.bytes + info->fields[f].offset,
                                          s.data.payload.bytes + info->fields[f].offset + sizeof(Generic_Asset));
        }
        r.logs = logged;
        return r;
    };
    // With the two-thread threshold at INT64_MAX the read stays on one thread, and its result is
    // the reference.
    Result one = read_all(INT64_MAX, 1, 0);
    // 206 slots, for ids 0 to 205.
    EXPECT_EQ(one.texts.size(), 206u);
    EXPECT_EQ(one.logs.size(), 30u);
    // The threads split the files wherever they meet: small chunks put the split anywhere. The
    // helper finds the slots sized at once, after a few of its files, or only after both are done.
    for (s64 chunk_files : {1, 2, 5, 32})
        for (s64 helper_waits_for : {(s64)0, (s64)4, INT64_MAX}) {
            SCOPED_TRACE(format_string("%lld %lld", (long long)chunk_files, (long long)helper_waits_for));
            // Each combination of chunk size and helper wait must match the one-thread result in
            // slots, asset handles and log order.
            Result two = read_all(1, chunk_files, helper_waits_for);
            EXPECT_EQ(two.texts, one.texts);
            EXPECT_EQ(two.assets, one.assets);
            EXPECT_EQ(two.logs, one.logs);
        }
}

// Every prefix of real files, each in a buffer of exactly its size, so the sanitizer sees any
// read past the end.
TEST_F(Serialization, TruncatedTextNeverReadsPastTheEnd) {
    Slot b = make_slot(Entity_Type::Brush_Entity);
    b.data.payload.brush.brush = make_box_brush(1);
    Slot m = make_slot(Entity_Type::Mesh_Entity);
    m.data.payload.mesh.transform = {Entity_Type::Transform, 1, 2};
    for (const Slot *s : {&b, &m}) {
        std::string full = entity_file_text(0, 0, *s);
        // The body starts after the second line break, past the id line and the TYPE line.
        size_t body = full.find('\n', full.find('\n') + 1) + 1;
        for (size_t n = 0; n <= full.size(); n++) {
            logged.clear();
            // A buffer of exactly n bytes, with at least one byte so the call never asks for zero,
            // so any read past the prefix lands outside the allocation.
            char *exact = (char *)malloc(n ? n : 1);
            memcpy(exact, full.data(), n);
            Slot target = make_slot(s->data.type);
            // The field reader runs only when the prefix reaches the body, and gets just the body
            // bytes of the prefix.
            if (n >= body) read_fields(std::string_view(exact + body, n - body), target.data.payload.bytes,
                                       entity_type_description(s->data.type).info);
            free(exact);
            // Each target's brush is freed after its read.
            if (s->data.type == Entity_Type::Brush_Entity) free_brush(target.data.payload.brush.brush);
            // The same prefix also goes through the whole file reader, header checks included.
            read_files({{"0_0.txt", full.substr(0, n)}});
        }
    }
    free_brush(b.data.payload.brush.brush);
}

TEST_F(Serialization, WritingEntityFilesSkipsUntypedSlots) {
    std::string dir = ::testing::TempDir() + "morvane_untyped";
    std::vector<Slot> slots(2);
    slots[0] = make_slot(Entity_Type::Transform);
    slots[1].occupied = true; // type None
    // The write still returns true when an untyped slot is skipped, and it logs one error for it.
    ASSERT_TRUE(write_entity_files(dir, slots));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Trying to write entity with no type, this is not supported.");
    std::error_code e;
    // Files are named id_gen; only slot 0 gets one.
    EXPECT_TRUE(std::filesystem::exists(dir + "/0_0.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/1_0.txt"));
    // The error_code overload keeps a cleanup failure from throwing.
    std::filesystem::remove_all(dir, e);
}
