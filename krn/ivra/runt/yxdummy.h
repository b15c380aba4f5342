// Services of the larger application runtime that the table runtime carries:
// currency decimals, the message exit, a user field lookup, and functions that
// do nothing here (their results are fixed).
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Decimals of a currency (5-character key); 2 with flag 1 or for an unknown key.
KUV_API int kuv_gdec(const KUV_UC *currency, int flag);
// Formats to standard error; the count of characters written.
KUV_API int kuvprint(const KUV_UC *format, ...) __attribute__((format(printf, 1, 2)));
// The message exit: prints the message and up to three parameters (unless the
// id is "$Y" or "SY") and ends the process with the number as exit status
// unless the type is 9.
KUV_API void kuv_dext(int type, const KUV_UC *id, int number, const void *ignored, int count,
                      const KUV_UC *text1, int length1, const KUV_UC *text2, int length2,
                      const KUV_UC *text3, int length3);
// User fields by type: 1, 2, 6 and 7; null for any other type.
KUV_API const KUV_UC *dy_gxusr(int type);

KUV_API void dy_calld(...);
KUV_API void cuastatus(const KUV_UC *a, const KUV_UC *b, const KUV_UC *c, int d);
KUV_API void cuatitle(const KUV_UC *text, int n);
KUV_API void BtcSpoolId(void);
KUV_API void pbufdel(...);
KUV_API void dybufdrf(void);
KUV_API void ThStatInit(void);
KUV_API void ThStatCreate(void);
KUV_API void ThStatHeader(void);
KUV_API void ThStatBegin(unsigned n);
KUV_API void ThStatEnd(unsigned n);
KUV_API void ThStatWrite(unsigned char b);
KUV_API void ThMsgSend(unsigned char b);
KUV_API void yx_trput(...);
KUV_API void yx_trfput(...);
KUV_API void yx_rfctrc(...);

KUV_API int dy_actdy(...);
KUV_API int DpCtlSet(int n, unsigned char b, unsigned u);
KUV_API int DpCtlGet(int n);
KUV_API int ThIvraCancel(void);
KUV_API int ThDbSetStamp(int n);
KUV_API int ThVBKey(void);
KUV_API int dyagenhd(const void *a, const void *b, unsigned char c);
KUV_API int kuv_smem(const KUV_UC *a, const KUV_UC *b, int n);
KUV_API int kuv_gmem(const KUV_UC *a, KUV_UC **b, int *n);
KUV_API int yx_tpgbuf(const KUV_UC *text, unsigned char a, unsigned char b);
KUV_API int yx_pfetch(const KUV_UC *text, int n, unsigned short *out);
KUV_API int yx_pfetchU(const KUV_UC *text, int n, unsigned short *out);
KUV_API int yx_logentry(...);
KUV_API int yx_rfcabort_ex(...);

KUV_API int ThDbGetStamp(int *stamp);
KUV_API int yx_regtable(int *n);
KUV_API int yx_rfceinfo(...);
KUV_API int *DpCtlPtr(int n);
KUV_API const KUV_UC *yx_ObjRefToStr(...);

KUV_END_C
