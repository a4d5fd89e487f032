// Scripts draw with the canvas kit through these bindings: the drawing
// functions, their record types and constants, the SVG parser and svgDraw,
// registered in the global table of a Lua state (tolua++ user types).
#pragma once

struct lua_State;
struct NVGcontext;
struct NSVGimage;

namespace tovel_cocos {

// Registers the records, constants and functions; once per new Lua state.
void register_nanovg_lua(lua_State* L);

// Contexts that scripts may use: a canvas adds its context when it makes it and
// removes it before deleting it, so a script that kept the context of a gone
// canvas gets the binding's error instead of a dangling pointer.
void AddLuaDrawingContext(NVGcontext* ctx);
void RemoveLuaDrawingContext(NVGcontext* ctx);

// Draws a parsed SVG image with the context's current state: shapes become
// paths (cubics within 0.001 of a line drawn as lines), filled by colour or
// gradient and stroked by colour.
void svgDraw(NVGcontext* ctx, NSVGimage* image);

}  // namespace tovel_cocos
