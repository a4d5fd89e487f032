// The GL scalar types the engine's headers use, declared without a GL header
// so that callers may include GLEW or the system's gl.h in either order (the
// same typedefs as both).
#pragma once

typedef unsigned int GLenum;
typedef unsigned int GLuint;
typedef int GLint;
typedef int GLsizei;
typedef float GLfloat;
typedef char GLchar;
typedef unsigned char GLboolean;
