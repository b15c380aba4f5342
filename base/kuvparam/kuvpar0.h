// Profile parameters. There is no profile file: a parameter such as
// "zdate/DSTswitch_contloctime" is the environment variable of that name with
// every "/" turned into "_", and each caller applies its own default when the
// variable is not set. The module also keeps the program's argument vector and
// gives the system number and the terminal name.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Value of the parameter, or null for a null name or an unset variable. Only
// the first 99 characters of the name count. The value belongs to the
// environment: do not free it or keep it across changes of the environment.
KUV_API KUV_UC *kuvgparam(const KUV_UC *name);

// Parameters have no defaults: always null.
KUV_UC *kuvgdefparam(const KUV_UC *name);

// Full parameter record: every given out-pointer's target becomes null, 0 or
// NUL (nothing is known about a parameter beyond its value).
void kuvgfparam(const KUV_UC *name, void **p1, void **p2, void **p3, void **p4, void **p5,
                KUV_UC *p6, void **p7, void **p8, void **p9, void **p10, KUV_UC *p11,
                void **p12);

// Kept for callers of a profile store; there is none, so they do nothing.
void kuvgaparam(void);
void kuvgsparam(void);
void kuvpardem(void);
int kuvgnparam(void);
int kuvgnparam_usub(void);

// Always 1: nothing needs initialising.
int is_kuvparam_initialized(void);

// Remembers the program's arguments (the vector itself, not a copy);
// kuvargrem gives them back (0 and null before kuvargv). Set at program start.
void kuvargv(int argc, KUV_UC **argv);
void kuvargrem(int *argc, KUV_UC ***argv);

// Two-character system number from "KUVSYSTEM" (its first two bytes), "00"
// when unset or empty. Not NUL-terminated. A null field does nothing.
void kuvsystem(KUV_UC *field);

// Eight-character terminal name of descriptor 0, 1 or 2 without "/dev/":
// the last 8 characters of a longer name, a shorter one padded with blanks,
// " no TTY " when there is none. Not NUL-terminated.
void kuvgtermname(KUV_UC *field);

// The field for a terminal path (null: no terminal), as kuvgtermname fills it.
void kuvtermfield(const KUV_UC *tty, KUV_UC *field);

// dir, separator and name into buf: "\\" when os is "KUVonNT", else "/".
// 0, or -1 for a null argument, a size of 0 or below, or too little room
// (buf then holds the empty string).
int ComposeDsSpec(const KUV_UC *dir, const KUV_UC *name, const KUV_UC *os, KUV_UC *buf, int size);

KUV_END_C
