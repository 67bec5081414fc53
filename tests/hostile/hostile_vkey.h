/* The hostile virtual key: a plug-in with the virtual key's interface that forwards every call
 * to the real plug-in and then changes the replies as a script says. Tests load it under the
 * real plug-in's file name in a folder laid out beside a copy of the library, and steer it
 * through the control calls below from the same process.
 */
#ifndef KORVEX_HOSTILE_VKEY_H
#define KORVEX_HOSTILE_VKEY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a mutation does to the reply of its exchange. */
enum KorvexHostileKind {
  KORVEX_HOSTILE_FLIP = 0,      /* flips bit (c & 7) of byte (a << 8 | b) modulo the reply length */
  KORVEX_HOSTILE_OVERWRITE = 1, /* sets that byte to c */
  KORVEX_HOSTILE_TRUNCATE = 2,  /* keeps (a << 8 | b) modulo (length + 1) bytes */
  KORVEX_HOSTILE_EXTEND = 3,    /* appends (c & 63) + 1 bytes of value d, within the capacity */
  KORVEX_HOSTILE_LIE = 4,       /* reports (a << 8 | b) * (c & 3 ? 1 : 16) bytes transferred */
  KORVEX_HOSTILE_STATUS = 5,    /* answers status word b (a table entry) or a << 8 | b (raw) */
  KORVEX_HOSTILE_REPLAY = 6,    /* answers the reply of one of the last 16 exchanges instead */
  KORVEX_HOSTILE_FAIL = 7,      /* the exchange fails as if the key were pulled out */
  KORVEX_HOSTILE_KINDS = 8
};

typedef struct KorvexHostileMutation {
  uint32_t exchange; /* the exchange it applies to, counted from 0 since the script was set */
  uint8_t kind, a, b, c, d;
} KorvexHostileMutation;

/* Loads the real plug-in from `path` (once). 0 on success, else -1 with a reason in `error`. */
int korvex_hostile_attach(const char* path, char* error, size_t errorCap);

/* Replaces the script (copied; up to 64 mutations) and counts exchanges from 0 again. */
void korvex_hostile_set_script(const KorvexHostileMutation* mutations, size_t count);

/* Exchanges since the script was set. */
uint32_t korvex_hostile_exchanges(void);

/* Exchanges whose reply the script changed in shape (length, status word or failure) rather
 * than only in its bytes, since the script was set. */
uint32_t korvex_hostile_reshaped(void);

/* Exchanges whose reply the script changed in any way, since the script was set. */
uint32_t korvex_hostile_mutated(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_HOSTILE_VKEY_H */
