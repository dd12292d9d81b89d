// The image's C memory and string routines, with the C library's semantics.
//
// They carry a prefix so that hosted programs can test them beside their own C library; the
// image objects (OVREL_IMAGE) also define the standard names, which the compiler, the decoder
// and the device-tree library call.
#pragma once

#include <stddef.h>

extern "C" {

void* ovrel_memcpy(void* to, const void* from, size_t count);
void* ovrel_memmove(void* to, const void* from, size_t count);
void* ovrel_memset(void* to, int value, size_t count);
int ovrel_memcmp(const void* left, const void* right, size_t count);
void* ovrel_memchr(const void* bytes, int value, size_t count);
size_t ovrel_strlen(const char* text);
size_t ovrel_strnlen(const char* text, size_t limit);
int ovrel_strcmp(const char* left, const char* right);
int ovrel_strncmp(const char* left, const char* right, size_t limit);
char* ovrel_strchr(const char* text, int value);
char* ovrel_strrchr(const char* text, int value);
char* ovrel_strstr(const char* haystack, const char* needle);

}  // extern "C"
