// The message reader: moves the messages of one source packet into the
// master buffer and indexes them.
#pragma once

#include <cstdint>
#include <cstdio>

void getmessages(std::FILE* file);
void getmessage(std::FILE* file, char* fidobuf);
void strcrlfcpy(char* dest, const char* orig);
uint32_t datekey(const char* ftsc);
