/*
 * screenlink: manage networked display controllers from a host application.
 *
 * This is the library's one public header. It is usable from C and C++.
 * Every record that crosses the interface is packed (byte-aligned, no gaps);
 * each carries a size assertion so that a host built for 32-bit ARM and one
 * built for x86-64 agree on its layout.
 *
 * Conventions: texts are NUL-terminated UTF-8; results are int status codes,
 * 0 for success; handles are opaque and released by their own call.
 */
#ifndef SCREENLINK_H
#define SCREENLINK_H

#include <stddef.h>

#if defined(SCREENLINK_BUILDING)
#define SCREENLINK_API __attribute__((visibility("default")))
#else
#define SCREENLINK_API
#endif

#ifdef __cplusplus
#define SL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ----------------------------------------------------------- */
/* @records */

/* ---- Sessions ---------------------------------------------------------- */
/* @sessions */

/* ---- Composition ------------------------------------------------------- */
/* @composition */

/* ---- Program transfer and dynamic areas -------------------------------- */
/* @transfer */

/* ---- Playback and administration --------------------------------------- */
/* @admin */

/* ---- Discovery --------------------------------------------------------- */
/* @discovery */

/* ---- Relay ------------------------------------------------------------- */
/* @relay */

#ifdef __cplusplus
} /* extern "C" */

/* Functions exported under C++ (mangled) names. */
/* @cplusplus */
#endif

#endif /* SCREENLINK_H */
