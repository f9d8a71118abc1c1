// Packet and index records, and the program-wide globals through which the
// stages of a run hand data to one another.
//
// The on-disk layouts (packet header, packed message) are byte for byte the
// FTS-0001 type 2+ formats; doc/packet_format.md describes them for sysops.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>

static_assert(std::endian::native == std::endian::little,
              "packet records are read and written as little-endian memory images");

#pragma pack(push, 1)

// The 58-byte packet header, read and written as one block.
struct pktheadertype {
  uint16_t orignode;        // originating node; shown when a group starts
  uint16_t destnode;        // destination node; shown when a group starts
  uint16_t year;            // creation date, time and baud: masked out of
  uint16_t month;           //   every comparison between headers
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t baud;
  uint16_t pkttype;         // must be 2, else the file is not a packet to us
  uint16_t orignet;         // originating net; shown when a group starts
  uint16_t destnet;         // destination net; shown when a group starts
  uint8_t productcode;      // product code, low byte
  uint8_t revision;         // product revision, major
  char password[8];         // NUL padded, not necessarily NUL terminated
  uint16_t origzone;        // originating zone (first copy)
  uint16_t destzone;        // destination zone (first copy)
  uint16_t auxnet;          // auxiliary net
  uint16_t CWvalcopy;       // byte-swapped copy of the capability word
  uint8_t ProductCode;      // product code, high byte
  uint8_t Revision;         // product revision, minor
  uint16_t capabilword;     // capability word
  uint16_t origzone2;       // originating zone (second copy)
  uint16_t destzone2;       // destination zone (second copy)
  uint16_t origpoint2;      // originating point
  uint16_t destpoint2;      // destination point
  uint8_t productdata[4];   // product specific data
};

// The 34-byte fixed part of a packed message; the four NUL-terminated
// strings (to, from, subject, text) follow it in the packet.
struct pktmsgtype {
  uint16_t msgtype;         // 2; the reader tests only the low byte
  uint16_t orignode;
  uint16_t destnode;
  uint16_t orignet;
  uint16_t destnet;
  uint16_t attribute;
  uint16_t cost;
  char datetime[20];        // "01 Jan 86  02:34:56" and its NUL
};

// One entry of the directory table: a packet found by the scan.
struct dirfiletype {
  char name[9];             // base name; empty once the packet has been read into a group
  uint32_t crc;             // header signature (CRC-32 of the masked header)
};

#pragma pack(pop)

static_assert(sizeof(pktheadertype) == 58);
static_assert(offsetof(pktheadertype, orignode) == 0);
static_assert(offsetof(pktheadertype, destnode) == 2);
static_assert(offsetof(pktheadertype, year) == 4);
static_assert(offsetof(pktheadertype, month) == 6);
static_assert(offsetof(pktheadertype, day) == 8);
static_assert(offsetof(pktheadertype, hour) == 10);
static_assert(offsetof(pktheadertype, minute) == 12);
static_assert(offsetof(pktheadertype, second) == 14);
static_assert(offsetof(pktheadertype, baud) == 16);
static_assert(offsetof(pktheadertype, pkttype) == 18);
static_assert(offsetof(pktheadertype, orignet) == 20);
static_assert(offsetof(pktheadertype, destnet) == 22);
static_assert(offsetof(pktheadertype, productcode) == 24);
static_assert(offsetof(pktheadertype, revision) == 25);
static_assert(offsetof(pktheadertype, password) == 26);
static_assert(offsetof(pktheadertype, origzone) == 34);
static_assert(offsetof(pktheadertype, destzone) == 36);
static_assert(offsetof(pktheadertype, auxnet) == 38);
static_assert(offsetof(pktheadertype, CWvalcopy) == 40);
static_assert(offsetof(pktheadertype, ProductCode) == 42);
static_assert(offsetof(pktheadertype, Revision) == 43);
static_assert(offsetof(pktheadertype, capabilword) == 44);
static_assert(offsetof(pktheadertype, origzone2) == 46);
static_assert(offsetof(pktheadertype, destzone2) == 48);
static_assert(offsetof(pktheadertype, origpoint2) == 50);
static_assert(offsetof(pktheadertype, destpoint2) == 52);
static_assert(offsetof(pktheadertype, productdata) == 54);

static_assert(sizeof(pktmsgtype) == 34);
static_assert(offsetof(pktmsgtype, attribute) == 10);
static_assert(offsetof(pktmsgtype, cost) == 12);
static_assert(offsetof(pktmsgtype, datetime) == 14);

static_assert(sizeof(dirfiletype) == 13);

// Header signature mask: year through baud never take part in a comparison.
constexpr std::size_t pkthdr_mask_offset = 4;
constexpr std::size_t pkthdr_mask_length = 14;
// In a type 2.2 header the word at offset 16 is the sub-version 2 and the
// words at 4 and 6 are the points, which must keep packets apart.
constexpr std::size_t pkthdr_subversion_offset = 16;

constexpr std::size_t pktheadersize = sizeof(pktheadertype);
constexpr std::size_t pktmsgfixedsize = sizeof(pktmsgtype);
// A packet ends with a message type of 0.
constexpr unsigned char pktterminator[2] = {0, 0};
// Header plus terminator: a packet that holds no message.
constexpr long emptypktsize = 60;

// One message held in the master buffer.
struct msgpointer {
  char* buffer;             // the message's first byte inside masterbuf
  int32_t size;             // packed length, fixed part through the text's NUL
  char* area;               // echomail: byte after "AREA:"; netmail: shared ""
  char* subject;            // subject past the reply prefixes
  uint32_t datetime;        // date key of the DateTime field
};

// Upper-casing as the program does it everywhere: only a to z change, so
// code page 437 letters keep their bytes.
constexpr char upcase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// The files the program makes are spelled in lower case, as Linux mail
// tools expect.
constexpr char downcase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- shared globals ------------------------------------------------------
extern char pkte[80];              // packet extension, upper case, no dot; set by getoptions
extern dirfiletype* dirfiles;      // directory table; built by getdirfiles
extern int32_t totaldirfiles;      // entries in dirfiles
extern int32_t curdirfile;         // entry being visited by parse_fastdir
extern pktheadertype packetheader; // header of the group being processed
extern std::FILE* outfile;         // the group's output packet
extern char outfilename[16];       // its name as created (e.g. "00c0ffee.new"), for messages
extern char* readbuffer;           // stream buffer for reading packets, or null
extern uint32_t readbuffersize;
extern char* writebuffer;          // stream buffer for the output packet, or null
extern uint32_t writebuffersize;
extern char* masterbuf;            // master message buffer
extern int32_t mastersize;         // a message may start only below this offset
extern msgpointer* msgptr;         // the message index
extern uint32_t MAXPTRS;           // capacity of msgptr
extern uint32_t msgcount;          // entries of msgptr in use
extern int32_t totalmsgsin;        // messages read this run, dropped ones included
extern int32_t totalmsgs;          // messages written this run
extern uint32_t* areas;            // crc_str values of the AREAS.BBS tags
extern uint32_t totalareas;        // entries in areas; 0 turns the filter off
extern char* _argv[100];           // captured arguments, at most 50 filled
extern int32_t _argc;              // argument count as received
