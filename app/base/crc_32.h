// CRC-32 (reflected, polynomial 0xEDB88320) as a register computation: the
// register starts where the caller says and there is no final XOR, so from
// 0xFFFFFFFF the result is the complement of the usual CRC-32.
#pragma once

#include <cstdint>

extern const uint32_t crc_32_tab[256];

// Register after the bytes of `text` before its NUL, started from 0xFFFFFFFF.
uint32_t crc_str(const char* text);
// Register after `length` bytes of `data`, started from `crc`.
uint32_t crc32_block(const void* data, int length, uint32_t crc);
