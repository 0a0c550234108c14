/* A stand-in for the PCAN-USB adapter's vendor library, for the CAN tests: the ten entry
   points the library loads at run time, and a control API through which a test sets up the
   bus behind the adapter (emulated Dizid nodes with ColdFire or ESP cards) and reads back
   what the library did. Built as libpcanbasic.so (SONAME libpcanbasic.so) or PCANBASIC.dll:
   a test loads it by path first, so that the library's load by bare name finds it.

   The stand-in has one channel, 0x51 (the first PCAN-USB channel). It runs no threads:
   node traffic is made on demand inside CAN_Read from the time that has passed. Every
   function may be called from any thread. */
#ifndef VQ_TESTS_PCAN_STANDIN_H
#define VQ_TESTS_PCAN_STANDIN_H

#include <stddef.h>
#include <stdint.h>

/* The vendor's calling convention (__stdcall on Windows); the build defines it. */
#ifndef PCAN_STANDIN_CALL
#define PCAN_STANDIN_CALL
#endif
/* Set only while the stand-in itself is built. */
#ifndef PCAN_STANDIN_EXPORT
#define PCAN_STANDIN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TPCANStatus;
typedef uint16_t TPCANHandle;

/* One CAN frame as the adapter library passes it (16 bytes). */
typedef struct {
  uint32_t ID;
  uint8_t MSGTYPE; /* 2: extended data frame; bit 0x80: status message of the adapter */
  uint8_t LEN;     /* 0..8 */
  uint8_t DATA[8];
} TPCANMsg;

/* Statuses the stand-in answers with (its own choice where the library does not rely on a
   value). CAN_GetErrorText has a text for each of them and for the three bus-error bits
   alone; any combination of bits has none, so that the caller composes one. */
enum {
  PCAN_STANDIN_OK = 0x0,
  PCAN_STANDIN_BUS_LIGHT = 0x4,
  PCAN_STANDIN_BUS_HEAVY = 0x8,
  PCAN_STANDIN_BUS_OFF = 0x10,
  PCAN_STANDIN_QUEUE_EMPTY = 0x20,
  PCAN_STANDIN_NO_HARDWARE = 0x1400,
  PCAN_STANDIN_HARDWARE_IN_USE = 0x1800,
  PCAN_STANDIN_ILLEGAL_CHANNEL = 0x1C00,
  PCAN_STANDIN_ILLEGAL_PARAMETER = 0x4000,
  PCAN_STANDIN_NOT_INITIALIZED = 0x04000000,
  PCAN_STANDIN_ALREADY_INITIALIZED = 0x08000000
};

/* Parameters of CAN_GetValue / CAN_SetValue that the stand-in knows. */
enum {
  PCAN_STANDIN_RECEIVE_EVENT = 3,     /* set only: an event handle (8 bytes), logged */
  PCAN_STANDIN_BUSOFF_AUTORESET = 7,  /* 4 bytes, 0 or 1 */
  PCAN_STANDIN_CHANNEL_CONDITION = 13 /* get only, 4 bytes: 0 absent, 1 available, 2 occupied */
};

/* ---- the adapter library's entry points ---- */
PCAN_STANDIN_EXPORT TPCANStatus PCAN_STANDIN_CALL CAN_Initialize(TPCANHandle channel, uint16_t btr0btr1, uint8_t hwType,
                                                                 uint32_t ioPort, uint16_t interrupt);
PCAN_STANDIN_EXPORT TPCANStatus PCAN_STANDIN_CALL CAN_Uninitialize(TPCANHandle channel);
PCAN_STANDIN_EXPORT TPCANStatus PCAN_STANDIN_CALL CAN_Reset(TPCANHandle channel);
PCAN_STANDIN_EXPORT TPCANStatus PCAN_STANDIN_CALL CAN_GetStatus(TPCANHandle channel);
/* timestamp may be NULL; when given it is left untouched. */
PCAN_STANDIN_EXPORT TPCANStatus PCAN_STANDIN_CALL CAN_Read(TPCANHandle channel, TPCANMsg* message, void* timestamp);
PCAN_STANDIN_EXPORT TPCANStatus PCAN_STANDIN_CALL CAN_Write(TPCANHandle channel, TPCANMsg* message);
PCAN_STANDIN_EXPORT TPCANStatus PCAN_STANDIN_CALL CAN_FilterMessages(TPCANHandle channel, uint32_t fromId,
                                                                     uint32_t toId, uint8_t mode);
PCAN_STANDIN_EXPORT TPCANStatus PCAN_STANDIN_CALL CAN_GetValue(TPCANHandle channel, uint8_t parameter, void* buffer,
                                                               uint32_t size);
PCAN_STANDIN_EXPORT TPCANStatus PCAN_STANDIN_CALL CAN_SetValue(TPCANHandle channel, uint8_t parameter, void* buffer,
                                                               uint32_t size);
/* buffer: at least 256 bytes; an empty text for statuses without one of their own. */
PCAN_STANDIN_EXPORT TPCANStatus PCAN_STANDIN_CALL CAN_GetErrorText(TPCANStatus status, uint16_t language, char* buffer);

/* ---- control API for tests ---- */
/* No nodes, empty logs and queue, adapter present, channel not initialised, no failures pending. */
PCAN_STANDIN_EXPORT void PcanStandin_Reset(void);
/* 0 absent, 1 present, 2 occupied by another program. An adapter that goes away while the
   channel is initialised delivers nothing more (reads answer the empty queue) and refuses
   writes and status requests with PCAN_STANDIN_NO_HARDWARE until it is back. */
PCAN_STANDIN_EXPORT void PcanStandin_SetAdapter(int state);
/* A node on the bus: type 0x20 or 0x21, node 0..15, channel 0..3, an ESP card (esp != 0) or a
   ColdFire card, 1..24 value channels, a measurement every intervalMs (0: as fast as they
   are read). Returns the node's handle (0, 1, ...), or -1 for invalid arguments. */
PCAN_STANDIN_EXPORT int PcanStandin_AddNode(uint8_t type, uint8_t node, uint8_t channel, int esp, int valueChannels,
                                            int intervalMs);
/* A silent node sends no frame at all but goes on measuring and listening; what it measured
   meanwhile (as much as the card's buffer keeps) follows once it talks again, unless an open
   command started its session over first. */
PCAN_STANDIN_EXPORT void PcanStandin_SetSilent(int node, int silent);
/* The open command is answered with one frame "AllInUse" and the node stays closed. */
PCAN_STANDIN_EXPORT void PcanStandin_SetAllInUse(int node, int on);
/* The node streams without having been opened, as for another user; off stops it. */
PCAN_STANDIN_EXPORT void PcanStandin_SetTalking(int node, int on);
/* Heartbeat frames (one data byte: 1 while the node streams, else 0) every periodMs; 0 = off. */
PCAN_STANDIN_EXPORT void PcanStandin_SetHeartbeat(int node, int periodMs);
/* A frame queued for CAN_Read as it is (the filters still apply); len above 8 is cut to 8. */
PCAN_STANDIN_EXPORT void PcanStandin_Inject(uint32_t id, uint8_t msgType, const uint8_t* data, uint8_t len);
/* The next `count` calls of the entry point named (for example "CAN_Write") answer `status`
   and do nothing else; count 0 cancels. */
PCAN_STANDIN_EXPORT void PcanStandin_FailNext(const char* entryPoint, uint32_t status, int count);
/* Measurements the node has sent so far (each counted once, when its first frame was queued). */
PCAN_STANDIN_EXPORT uint64_t PcanStandin_Measurements(int node);
/* Frames the library wrote, oldest first, 13 bytes each: identifier (4, little-endian),
   length, 8 data bytes. Returns how many were copied; with out NULL, how many there are.
   All are kept until PcanStandin_Reset. */
PCAN_STANDIN_EXPORT size_t PcanStandin_Written(uint8_t* out, size_t maxFrames);
/* One line per call ("CAN_Initialize(0x51,0x031C)", "CAN_Write(0x51,0x03201FC0,028560)", ...),
   "=0x" and the status in 8 hexadecimal digits appended when the answer is not 0. CAN_Read
   calls appear only when they fail (neither a message nor the empty queue); the others are
   counted (PcanStandin_Reads). Copies as much as fits, zero-terminated; returns the full
   length without the terminating zero. */
PCAN_STANDIN_EXPORT size_t PcanStandin_CallLog(char* out, size_t capacity);
/* CAN_Read calls that delivered a message and that found the queue empty; either may be NULL. */
PCAN_STANDIN_EXPORT void PcanStandin_Reads(uint64_t* delivered, uint64_t* empty);

#ifdef __cplusplus
}
#endif

#endif
