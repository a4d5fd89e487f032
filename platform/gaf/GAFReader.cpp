/*
 * Turns the JSON text of an animation file into a GAFFile, or refuses it with one reason.
 * GAFReader::read parses the text, the Read functions build atlases and timelines from it through
 * the checked accessors of Reader, and CheckReferences then tests what can be judged only once
 * everything is known. A failed check throws ReadError, which read catches, so the helpers return
 * only values that passed. GAFObject builds on these rules, such as rising frame indexes and at
 * least one frame, without testing them again. The lookups by id or name search the finished data.
 */
#include "GAFReader.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "base/CCConsole.h"

namespace gaf {

// The file's "format" member must equal this text exactly, case included.
const char kGafFormatName[] = "tovel-gaf";

namespace {

// Lets the unique_ptr in read free the whole tree on each way out, thrown errors included. The
// cJSON pointers handed around are borrowed from that tree, so results copy their strings.
struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// A failed read: the first reason is kept.
struct ReadError {
  std::string text;
};

// Checked accessors: each names the member it reads in the error it throws
// (caught inside GAFReader::read, never past it).
class Reader {
 public:
  // Throwing ends the read at once, which is why the first reason is the one reported.
  [[noreturn]] static void Fail(const std::string& what) { throw ReadError{what}; }

  // Returns null only for an absent member that is not required. A JSON null is a present value
  // and fails the type check that follows. An array entry that is no object has no members, so it
  // fails as missing its first required one.
  static const cJSON* Member(const cJSON* obj, const char* key, bool required) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!v && required) Fail(std::string("missing \"") + key + "\"");
    return v;
  }
  static const cJSON* Object(const cJSON* obj, const char* key) {
    const cJSON* v = Member(obj, key, true);
    if (!cJSON_IsObject(v)) Fail(std::string("\"") + key + "\" is no object");
    return v;
  }
  // An array member (absent: empty unless required), with a bounded length.
  static std::vector<const cJSON*> Array(const cJSON* obj, const char* key, bool required) {
    std::vector<const cJSON*> items;
    const cJSON* v = Member(obj, key, required);
    if (!v) return items;
    if (!cJSON_IsArray(v)) Fail(std::string("\"") + key + "\" is no array");
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, v) {
      // Tested before the entry is added, so exactly kMaxItems entries still pass. The limit holds
      // for one array, not for the whole file.
      if (items.size() >= GAFReader::kMaxItems) Fail(std::string("\"") + key + "\" has too many entries");
      items.push_back(item);
    }
    return items;
  }
  // The fallback is returned without a range check and is used only for an absent optional member.
  static double Number(const cJSON* obj, const char* key, double min, double max, double fallback,
                       bool required) {
    const cJSON* v = Member(obj, key, required);
    if (!v) return fallback;
    return NumberValue(v, key, min, max);
  }
  // Split from Number so that array entries, which have no key of their own, get the same checks;
  // key then serves only the message. Both limits are allowed values.
  static double NumberValue(const cJSON* v, const char* key, double min, double max) {
    if (!cJSON_IsNumber(v)) Fail(std::string("\"") + key + "\" is no number");
    double d = v->valuedouble;
    if (!std::isfinite(d) || d < min || d > max) Fail(std::string("\"") + key + "\" is out of range");
    return d;
  }
  // The range is checked before the cast, as casting a double that does not fit the integer type
  // is undefined. The callers' limits are small enough for a double to hold exactly. 3.0 passes as
  // 3, and 3.5 is refused.
  static int64_t Integer(const cJSON* obj, const char* key, int64_t min, int64_t max, int64_t fallback,
                         bool required) {
    const cJSON* v = Member(obj, key, required);
    if (!v) return fallback;
    double d = NumberValue(v, key, static_cast<double>(min), static_cast<double>(max));
    if (d != std::floor(d)) Fail(std::string("\"") + key + "\" is no integer");
    return static_cast<int64_t>(d);
  }
  // Ids span the whole unsigned 32-bit range, and 0 is an ordinary id.
  static uint32_t Id(const cJSON* obj, const char* key) {
    return static_cast<uint32_t>(Integer(obj, key, 0, std::numeric_limits<uint32_t>::max(), 0, true));
  }
  static std::string Text(const cJSON* obj, const char* key, bool required) {
    const cJSON* v = Member(obj, key, required);
    if (!v) return std::string();
    if (!cJSON_IsString(v)) Fail(std::string("\"") + key + "\" is no string");
    return v->valuestring;
  }
  // A file name the asset reads beside the .gaf file: relative, no way up.
  static std::string FileName(const cJSON* obj, const char* key) {
    std::string name = Text(obj, key, true);
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
      Fail(std::string("\"") + key + "\" is no relative file name");
    size_t start = 0;
    // The <= lets the last part be tested as well; for it end is the length of the name, and start
    // then moves past that and ends the loop.
    while (start <= name.size()) {
      size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      if (name.compare(start, end - start, "..") == 0 && end - start == 2)
        Fail(std::string("\"") + key + "\" leaves the animation's folder");
      start = end + 1;
    }
    return name;
  }
};

// Bounds sizes, pivots and matrix entries alike, so that each stays a finite float.
constexpr double kMaxCoordinate = 1e6;
constexpr int64_t kMaxFrames = 1000000;

GAFTextureAtlas ReadAtlas(const cJSON* j) {
  GAFTextureAtlas atlas;
  atlas.id = Reader::Id(j, "id");
  // The lower limit keeps the scale above zero; a missing one means 1.
  atlas.scale = static_cast<float>(Reader::Number(j, "scale", 1e-3, 1e3, 1.0, false));
  atlas.image = Reader::FileName(j, "image");
  for (const cJSON* r : Reader::Array(j, "regions", true)) {
    GAFAtlasRegion region;
    region.id = Reader::Id(r, "id");
    region.x = static_cast<int>(Reader::Integer(r, "x", 0, 65535, 0, true));
    region.y = static_cast<int>(Reader::Integer(r, "y", 0, 65535, 0, true));
    // Sizes start at 1, so no region is empty. The fallback of 0 is never used because the member
    // is required.
    region.width = static_cast<int>(Reader::Integer(r, "width", 1, 65535, 0, true));
    region.height = static_cast<int>(Reader::Integer(r, "height", 1, 65535, 0, true));
    region.pivotX = static_cast<float>(Reader::Number(r, "pivotX", -kMaxCoordinate, kMaxCoordinate, 0, false));
    region.pivotY = static_cast<float>(Reader::Number(r, "pivotY", -kMaxCoordinate, kMaxCoordinate, 0, false));
    atlas.regions.push_back(region);
  }
  return atlas;
}

GAFTimelineAction ReadAction(const cJSON* j) {
  GAFTimelineAction action;
  // The range matches the cases of GAFObject::runAction, so an action of an unknown kind is
  // refused here rather than ignored during play.
  action.kind = static_cast<int>(Reader::Integer(j, "kind", 0, 4, 0, true));
  std::vector<const cJSON*> params = Reader::Array(j, "params", false);
  // Must come before the copy, which writes to params by index. Parameters that are not given keep
  // their default.
  if (params.size() > 4) Reader::Fail("an action has more than four parameters");
  for (size_t i = 0; i < params.size(); ++i) {
    if (!cJSON_IsString(params[i])) Reader::Fail("an action parameter is no string");
    action.params[i] = params[i]->valuestring;
  }
  return action;
}

// The order of reading matters: framesCount limits the frame and sequence numbers, and the objects
// must be known before the frames that place them. References to regions and other timelines are
// left to CheckReferences, because those may appear later in the file.
GAFTimeline ReadTimeline(const cJSON* j) {
  GAFTimeline t;
  t.id = Reader::Id(j, "id");
  t.name = Reader::Text(j, "name", false);
  // At least one frame is required, since GAFObject takes framesCount - 1 as its last frame.
  t.framesCount = static_cast<uint32_t>(Reader::Integer(j, "framesCount", 1, kMaxFrames, 0, true));
  t.width = static_cast<float>(Reader::Number(j, "width", 0, kMaxCoordinate, 0, false));
  t.height = static_cast<float>(Reader::Number(j, "height", 0, kMaxCoordinate, 0, false));
  std::set<uint32_t> objectIds;
  for (const cJSON* o : Reader::Array(j, "objects", false)) {
    GAFTimelineObject object;
    object.id = Reader::Id(o, "id");
    std::string type = Reader::Text(o, "type", true);
    if (type == "region")
      object.type = GAFObjectType::kRegion;
    else if (type == "timeline")
      object.type = GAFObjectType::kTimeline;
    else
      Reader::Fail("object type \"" + type + "\" is unknown");
    object.ref = Reader::Id(o, "ref");
    object.name = Reader::Text(o, "name", false);
    // Object ids need to be unique only within their timeline; two timelines may use the same
    // ones.
    if (!objectIds.insert(object.id).second) Reader::Fail("object id " + std::to_string(object.id) + " repeats");
    t.objects.push_back(std::move(object));
  }
  uint32_t lastIndex = 0;
  for (const cJSON* f : Reader::Array(j, "frames", false)) {
    GAFAnimationFrame frame;
    frame.index = static_cast<uint32_t>(Reader::Integer(f, "index", 1, t.framesCount, 0, true));
    // Starting from 0 and rising strictly, 1, 5, 9 passes and 1, 5, 5 does not. GAFObject finds
    // frames by binary search and would miss some in an unsorted list. Frames without changes or
    // actions can be left out.
    if (frame.index <= lastIndex) Reader::Fail("frames are not in increasing order");
    lastIndex = frame.index;
    for (const cJSON* s : Reader::Array(f, "states", false)) {
      GAFSubobjectState state;
      state.object = Reader::Id(s, "object");
      if (!objectIds.count(state.object)) Reader::Fail("a frame places unknown object " + std::to_string(state.object));
      std::vector<const cJSON*> m = Reader::Array(s, "matrix", false);
      // An absent or empty matrix keeps the default one of the state.
      if (!m.empty() && m.size() != 6) Reader::Fail("a matrix has no six numbers");
      for (size_t i = 0; i < m.size(); ++i)
        state.matrix[i] = static_cast<float>(Reader::NumberValue(m[i], "matrix", -kMaxCoordinate, kMaxCoordinate));
      // A state is complete in itself: leaving out alpha or z means 1 or 0, not the value from an
      // earlier frame.
      state.alpha = static_cast<float>(Reader::Number(s, "alpha", 0, 1, 1, false));
      state.z = static_cast<int>(Reader::Integer(s, "z", -65536, 65536, 0, false));
      frame.states.push_back(state);
    }
    for (const cJSON* a : Reader::Array(f, "actions", false)) frame.actions.push_back(ReadAction(a));
    t.frames.push_back(std::move(frame));
  }
  for (const cJSON* s : Reader::Array(j, "sequences", false)) {
    GAFAnimationSequence seq;
    seq.name = Reader::Text(s, "name", true);
    seq.startFrame = static_cast<uint32_t>(Reader::Integer(s, "start", 1, t.framesCount, 0, true));
    // The lower limit is the start just read, so a sequence has at least one frame and never runs
    // backwards.
    seq.endFrame = static_cast<uint32_t>(Reader::Integer(s, "end", seq.startFrame, t.framesCount, 0, true));
    t.sequences.push_back(std::move(seq));
  }
  return t;
}

// Every reference resolves, and no timeline shows itself through its children.
void CheckReferences(const GAFFile& file) {
  // Region ids must be unique across all atlases, because an object names a region by its id alone
  // and not by its atlas.
  std::set<uint32_t> regions, atlases;
  for (const auto& a : file.atlases) {
    if (!atlases.insert(a.id).second) Reader::Fail("atlas id " + std::to_string(a.id) + " repeats");
    for (const auto& r : a.regions)
      if (!regions.insert(r.id).second) Reader::Fail("region id " + std::to_string(r.id) + " repeats");
  }
  // The pointers lead into file.timelines, which stays unchanged during the check.
  std::map<uint32_t, const GAFTimeline*> timelines;
  for (const auto& t : file.timelines)
    if (!timelines.emplace(t.id, &t).second) Reader::Fail("timeline id " + std::to_string(t.id) + " repeats");
  std::set<uint32_t> sounds;
  for (const auto& s : file.sounds)
    if (!sounds.insert(s.id).second) Reader::Fail("sound id " + std::to_string(s.id) + " repeats");
  for (const auto& t : file.timelines)
    for (const auto& o : t.objects) {
      // The type picks the table to search, so a region and a timeline may share an id without
      // being mixed up.
      bool known = o.type == GAFObjectType::kRegion ? regions.count(o.ref) != 0 : timelines.count(o.ref) != 0;
      if (!known) Reader::Fail("object " + std::to_string(o.id) + " refers to nothing");
    }
  // Depth-first walk over nested timelines: grey = on the current path. Black
  // ones come out in post-order: nested timelines before those that hold them.
  std::map<uint32_t, int> colour;
  std::vector<const GAFTimeline*> postOrder;
  // Each entry holds a timeline and the position of its next object. Using this list instead of
  // recursive calls keeps a long chain of nested timelines from exhausting the call stack, as the
  // depth limit is tested only afterwards.
  std::vector<std::pair<const GAFTimeline*, size_t>> stack;
  for (const auto& root : file.timelines) {
    if (colour[root.id]) continue;
    colour[root.id] = 1;
    stack.push_back({&root, 0});
    while (!stack.empty()) {
      // t and next refer into the top entry, and the push_back further down may move it; next is
      // therefore advanced earlier, and neither is used after the push.
      auto& [t, next] = stack.back();
      if (next == t->objects.size()) {
        colour[t->id] = 2;
        postOrder.push_back(t);
        stack.pop_back();
        continue;
      }
      const GAFTimelineObject& o = t->objects[next++];
      if (o.type != GAFObjectType::kTimeline) continue;
      int& c = colour[o.ref];
      // Meeting a timeline that is still on the path closes a circle, as when A holds B and B
      // holds A. A finished one may be met again, since two timelines can share a nested one.
      if (c == 1) Reader::Fail("timeline " + std::to_string(o.ref) + " is nested in itself");
      if (c == 0) {
        c = 1;
        stack.push_back({timelines[o.ref], 0});
      }
    }
  }
  // An object of a timeline builds every object nested in it: bound their
  // number and the nesting depth.
  std::map<uint32_t, std::pair<uint64_t, uint32_t>> built;  // objects, depth
  // Post-order guarantees that the entry of a nested timeline is filled before it is read. If C
  // holds three regions it counts 3 objects at depth 0; B with two of C counts 2 + 2 * 3 = 8 at
  // depth 1; A with one B counts 9 at depth 2. Sharing makes a small file grow fast: ten
  // timelines, the last with one region and each other placing the next twice, already ask for
  // 1534 objects.
  for (const GAFTimeline* t : postOrder) {
    uint64_t objects = 0;
    uint32_t depth = 0;
    for (const auto& o : t->objects) {
      objects += 1;
      if (o.type != GAFObjectType::kTimeline) continue;
      const auto& inner = built[o.ref];
      objects += inner.first;
      depth = std::max(depth, inner.second + 1);
      if (objects > GAFReader::kMaxObjects)
        Reader::Fail("timeline " + std::to_string(t->id) + " builds more than " +
                     std::to_string(GAFReader::kMaxObjects) + " objects");
    }
    if (depth > GAFReader::kMaxNesting)
      Reader::Fail("timeline " + std::to_string(t->id) + " nests timelines deeper than " +
                   std::to_string(GAFReader::kMaxNesting));
    built[t->id] = {objects, depth};
  }
}

}  // namespace

// The result points into the timelines vector and holds only as long as that vector is neither
// changed nor destroyed.
const GAFTimeline* GAFFile::timelineById(uint32_t id) const {
  for (const auto& t : timelines)
    if (t.id == id) return &t;
  return nullptr;
}

const GAFTimeline* GAFFile::timelineByName(const std::string& name) const {
  // Timeline names are optional and may repeat, so an empty name matches nothing and the first
  // match wins.
  for (const auto& t : timelines)
    if (!name.empty() && t.name == name) return &t;
  return nullptr;
}

const GAFSoundInfo* GAFFile::soundById(uint32_t id) const {
  for (const auto& s : sounds)
    if (s.id == id) return &s;
  return nullptr;
}

const GAFAtlasRegion* GAFFile::regionById(uint32_t id, const GAFTextureAtlas** atlas) const {
  for (const auto& a : atlases)
    for (const auto& r : a.regions)
      if (r.id == id) {
        // Written only when the region is found, so a caller should set its pointer beforehand.
        if (atlas) *atlas = &a;
        return &r;
      }
  return nullptr;
}

bool GAFReader::isVersionPlayable(const std::string& version) {
  char* end = nullptr;
  const char* text = version.c_str();
  // strtol would also accept leading spaces and a sign, so the first character must be a digit.
  if (version.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  long major = std::strtol(text, &end, 10);
  // Only the major number decides: for "5.2" strtol reads 5 and stops at the dot, and what follows
  // is not looked at. "5x" is refused because neither a dot nor the end follows the number.
  return end && (*end == '\0' || *end == '.') && major == kGafPlayableMajorVersion;
}

bool GAFReader::read(const char* data, size_t size, const std::string& name, GAFFile* out) {
  error_.clear();
  // Everything is gathered in this local object and moved to out only after the last check, so a
  // failed read leaves the caller's object as it was.
  GAFFile file;
  try {
    if (!data || size == 0) Reader::Fail("the file is empty");
    // The size is tested before parsing, so that no tree is built for an oversized text.
    if (size > kMaxFileBytes) Reader::Fail("the file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    std::unique_ptr<cJSON, JsonDeleter> root(cJSON_ParseWithLength(data, size));
    if (!root) Reader::Fail("the file is no JSON text");
    if (!cJSON_IsObject(root.get())) Reader::Fail("the file is no JSON object");
    file.format = Reader::Text(root.get(), "format", true);
    if (file.format != kGafFormatName) Reader::Fail("format \"" + file.format + "\" is not " + kGafFormatName);
    file.version = Reader::Text(root.get(), "version", true);
    if (!isVersionPlayable(file.version)) Reader::Fail("version \"" + file.version + "\" cannot be played");
    const cJSON* scene = Reader::Object(root.get(), "scene");
    file.sceneWidth = static_cast<float>(Reader::Number(scene, "width", 0, kMaxCoordinate, 0, true));
    file.sceneHeight = static_cast<float>(Reader::Number(scene, "height", 0, kMaxCoordinate, 0, true));
    // A rate of at least 1 means that GAFObject, which rounds it to a whole number, never starts
    // with 0.
    file.sceneFps = static_cast<float>(Reader::Number(scene, "fps", 1, kMaxSceneFps, 0, true));
    std::vector<const cJSON*> colour = Reader::Array(scene, "color", false);
    if (!colour.empty() && colour.size() != 4) Reader::Fail("\"color\" has no four parts");
    // Fractions pass the range check and are cut off by the cast: 127.9 is stored as 127. Without
    // "color" the default stays.
    for (size_t i = 0; i < colour.size(); ++i)
      file.sceneColor[i] = static_cast<uint8_t>(Reader::NumberValue(colour[i], "color", 0, 255));
    for (const cJSON* a : Reader::Array(root.get(), "atlases", false)) file.atlases.push_back(ReadAtlas(a));
    for (const cJSON* s : Reader::Array(root.get(), "sounds", false)) {
      GAFSoundInfo sound;
      sound.id = Reader::Id(s, "id");
      sound.source = Reader::FileName(s, "source");
      file.sounds.push_back(std::move(sound));
    }
    for (const cJSON* t : Reader::Array(root.get(), "timelines", true)) file.timelines.push_back(ReadTimeline(t));
    // A required array may still be empty, so this is checked separately.
    if (file.timelines.empty()) Reader::Fail("the file has no timeline");
    CheckReferences(file);
  } catch (const ReadError& e) {
    error_ = e.text;
    cocos2d::log("GAFReader: %s: %s", name.c_str(), error_.c_str());
    return false;
  } catch (const std::bad_alloc&) {
    error_ = "out of memory";
    cocos2d::log("GAFReader: %s: %s", name.c_str(), error_.c_str());
    return false;
  }
  *out = std::move(file);
  return true;
}

}  // namespace gaf
