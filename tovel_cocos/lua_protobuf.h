// The Lua module "protobuf.c": protocol-buffer messages as Lua tables, over the
// message types of descriptor sets that courseware registers at run time.
//
//   local pb = protobuf.c            -- also require 'protobuf.c'
//   pb.register(set)                 -> number of files added | nil, error
//       set: the bytes of a FileDescriptorSet (protoc --descriptor_set_out
//       --include_imports). All of its files are added or none; a file already
//       registered with the same content is skipped, with other content refused.
//   pb.encode(type, table)           -> bytes | nil, error
//   pb.decode(type, bytes)           -> table | nil, error
//       type: the full name of a registered message type, e.g. "school.Lesson".
//
// Values, field by field (the keys of a message table are its field names):
//   integers       numbers with no fraction in the field's range; 64-bit fields also
//                  take decimal strings, and decode to strings beyond 2^53
//   float, double  numbers
//   bool           booleans
//   string, bytes  strings (proto3 strings must be UTF-8)
//   enum           value names; decode gives the name (the number for a value the
//                  open enum does not list); encode also takes numbers
//   message        tables
//   repeated       sequences {v1, v2, ...}; decode gives {} when there are none
//   map            tables {key = value}
// Decode gives every singular field not in a oneof, with its default when it is
// absent; set oneof members and nested messages only when present.
//
// Errors give nil and a message (also logged), never a Lua error: unknown types
// and field names, values of the wrong type or range, a missing required field,
// two members of one oneof, bytes that are not the message, more than 64 levels of
// nesting (cyclic tables), more than a million values or 64 MiB.
#pragma once

struct lua_State;

namespace tovel_cocos {

// Registers "protobuf.c"; each Lua state has its own registered types. The stack
// is left as found.
void RegisterProtobufModule(lua_State* L);

}  // namespace tovel_cocos
