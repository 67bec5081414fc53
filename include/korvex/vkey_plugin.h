/* The virtual key plug-in (libKorvexVKey.so): the C interface through which the library's
 * virtual device backend reaches virtual keys stored in files.
 *
 * A virtual key is a development device: its file holds keys and PINs (as hashes) readable by
 * anyone who can read the file. Never use one for real secrets.
 *
 * Use: korvex_vkey_describe on each file to list keys; korvex_vkey_open a file, then one
 * korvex_vkey_exchange per pass-through request, then korvex_vkey_close. Each open key keeps
 * its own volatile state (selection, challenge, login, session keys), like a key's RAM; the
 * persistent state is reread from the file before (when it changed) and stored to it after
 * every command, under the file's lock, so several processes may use the same file. Calls on one handle must not
 * overlap; different handles may be used from different threads.
 *
 * Kept beside the public header for the library, the plug-in and its test doubles; it is not
 * installed: an installed plug-in is only ever loaded by the library, never built against.
 */
#ifndef KORVEX_VKEY_PLUGIN_H
#define KORVEX_VKEY_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVEX_VKEY_ABI_VERSION 1u

/* Results of the plug-in calls. */
#define KORVEX_VKEY_OK 0
#define KORVEX_VKEY_EARG 1  /* a null or malformed argument */
#define KORVEX_VKEY_EFILE 2 /* the key file is missing, unreadable or damaged */

typedef struct KorvexVKeyInfo {
  uint32_t family;  /* 1 or 2 */
  char vendor[33];  /* USB vendor identifier, zero-terminated */
  char product[33]; /* USB product identifier, zero-terminated */
  char serial[33];  /* serial number (14 characters), zero-terminated */
} KorvexVKeyInfo;

typedef struct KorvexVKeyExchange {
  const uint8_t* cdb;     /* the command block */
  uint32_t cdbLength;     /* at most 16; shorter blocks are zero-extended */
  uint32_t dataIn;        /* non-zero: data comes from the key */
  uint8_t* data;          /* data to send, or the reply buffer */
  uint32_t dataLength;    /* in: bytes to send or reply capacity; out: bytes transferred */
  uint8_t* sense;         /* sense buffer */
  uint32_t senseCapacity; /* its size (18 bytes or more for a status) */
  uint32_t senseLength;   /* out: 0 on success, else the fixed-format sense length */
} KorvexVKeyExchange;

typedef struct KorvexVKey KorvexVKey;

/* The interface version the plug-in implements (KORVEX_VKEY_ABI_VERSION). */
uint32_t korvex_vkey_abi_version(void);

/* Reads the identity of a key file without waiting for processes that use it. `error` (may be
 * null) receives a reason on failure. */
int korvex_vkey_describe(const char* path, KorvexVKeyInfo* info, char* error, size_t errorCap);

/* Opens a key file; *key receives the handle. */
int korvex_vkey_open(const char* path, KorvexVKey** key, char* error, size_t errorCap);

/* Carries one pass-through request: KORVEX_VKEY_OK when the key answered (success when
 * senseLength is 0; otherwise sense bytes 12 and 13 carry SW1 SW2), KORVEX_VKEY_EFILE when
 * the key is gone (its file was removed or damaged). */
int korvex_vkey_exchange(KorvexVKey* key, KorvexVKeyExchange* request);

/* The number of pass-through requests carried so far in this process, over every key (a
 * test's count of what a library sends). */
uint64_t korvex_vkey_exchange_count(void);

/* Tells the plug-in that the caller's turn on the key has ended: the caller gave back the lock
 * by which all users of the key take turns. A handle that has had this call once keeps its
 * file's lock from one exchange to the next (so that a turn's exchanges take it once), until
 * the next such call; its exchanges still look at the file's name each time, and a process
 * that waits for the file's lock gets it after the exchange running then. Optional: the
 * library locks the file per exchange with a plug-in that lacks it. */
void korvex_vkey_end_turn(KorvexVKey* key);

/* Closes a key handle (null is accepted); its volatile state is forgotten. */
void korvex_vkey_close(KorvexVKey* key);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_VKEY_PLUGIN_H */
