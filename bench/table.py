#!/usr/bin/env python3
"""Runs the benchmark programs once, three repetitions each, and writes the
table of the ground floor's hot paths: each figure is a ratio taken in this
run, project over baseline in throughput (above 1 = faster), from the medians
of the repetitions. Usage: table.py OUT.md PROGRAM...

Every program's own console output is passed through as it runs."""
import json
import os
import subprocess
import sys

REPETITIONS = 3

# (path, program, ours, baseline, target, kind). kind "throughput": baseline
# time over ours, target a least value; "cost": ours over baseline, target a
# largest value; "ratio": ours names a row and its counter ("row:ratio") that
# holds baseline time over ours, measured by turns in that row. A baseline of
# None: ours names the counter that holds the figure, measured by turns (for
# "cost", "row:cost", ours over baseline). A target of None keeps a row for
# the record: shown, never counted as falling short.
ROWS = [
    ("SHA-256, 16 B", "bench_krn_ha", "BM_Digest_Own/2/16", "BM_Digest_OpenSSL/2/16", 1.0, "throughput"),
    ("SHA-256, 16 KiB", "bench_krn_ha", "BM_Digest_Own/2/16384", "BM_Digest_OpenSSL/2/16384", 0.8, "throughput"),
    ("SHA-1, 16 B", "bench_krn_ha", "BM_Digest_Own/1/16", "BM_Digest_OpenSSL/1/16", 1.0, "throughput"),
    ("SHA-1, 16 KiB", "bench_krn_ha", "BM_Digest_Own/1/16384", "BM_Digest_OpenSSL/1/16384", 0.8, "throughput"),
    ("SHA-384, 16 B", "bench_krn_ha", "BM_Digest_Own/3/16", "BM_Digest_OpenSSL/3/16", 0.8, "throughput"),
    ("SHA-384, 16 KiB", "bench_krn_ha", "BM_Digest_Own/3/16384", "BM_Digest_OpenSSL/3/16384", 0.8, "throughput"),
    ("SHA-512, 16 B", "bench_krn_ha", "BM_Digest_Own/4/16", "BM_Digest_OpenSSL/4/16", 0.8, "throughput"),
    ("SHA-512, 16 KiB", "bench_krn_ha", "BM_Digest_Own/4/16384", "BM_Digest_OpenSSL/4/16384", 0.8, "throughput"),
    ("HMAC-SHA1, 16 KiB", "bench_krn_ha", "BM_Hmac_Own/1/16384", "BM_Hmac_OpenSSL/1/16384", 0.8, "throughput"),
    ("HMAC-SHA256, 16 KiB", "bench_krn_ha", "BM_Hmac_Own/2/16384", "BM_Hmac_OpenSSL/2/16384", 0.8, "throughput"),
    ("PBKDF2-SHA1, 10000 rounds", "bench_krn_ha", "BM_Pbkdf2_Own", "BM_Pbkdf2_OpenSSL", 0.8, "throughput"),
    # The same draw without the check whether the pool is this process's own.
    ("random draw, 32 B, process check (cost)", "bench_krn_ha", "BM_Rng_Draw32Turns:cost", None, 1.05, "cost"),
    ("record triple DES, 64 B", "bench_krn_ha", "BM_RecordCipher_Own/64", "BM_RecordCipher_OpenSSL_EDE3CBC/64", 1.0,
     "throughput"),
    ("record triple DES, 1 KiB", "bench_krn_ha", "BM_RecordCipher_Own/1024", "BM_RecordCipher_OpenSSL_EDE3CBC/1024",
     1.0, "throughput"),
    ("record triple DES, 16 KiB", "bench_krn_ha", "BM_RecordCipher_Own/16384",
     "BM_RecordCipher_OpenSSL_EDE3CBC/16384", 1.0, "throughput"),
    ("UTF-8→UTF-16, mixed scripts", "bench_kuvu16", "BM_Utf8ToUtf16_kuv/1", "BM_Utf8ToUtf16_icu/1", 1.0, "throughput"),
    ("UTF-8→UTF-16, mostly ASCII", "bench_kuvu16", "BM_Utf8ToUtf16_kuv/0", "BM_Utf8ToUtf16_icu/0", 1.2, "throughput"),
    ("UTF-16→UTF-8, mixed scripts", "bench_kuvu16", "BM_Utf16ToUtf8_kuv/1", "BM_Utf16ToUtf8_icu/1", 1.0, "throughput"),
    ("UTF-16→UTF-8, mostly ASCII", "bench_kuvu16", "BM_Utf16ToUtf8_kuv/0", "BM_Utf16ToUtf8_icu/0", 1.2, "throughput"),
    ("stack frame, cached resolution", "bench_dptstack", "BM_FrameCachedResolution", "BM_LibdwCachedResolution", 1.0,
     "throughput"),
    ("stack frame, 8,192 distinct addresses (memo misses)", "bench_dptstack", "BM_FrameDistinctResolution",
     "BM_LibdwDistinctResolution", 1.0, "throughput"),
    ("CRC-32 (yx_crc32), 4 KiB", "bench_ivra_runt", "BM_YxCrc32/4096", "BM_ZlibCrc32/4096", 1.0, "throughput"),
    ("CRC-32 (yx_crc32), 1 MiB", "bench_ivra_runt", "BM_YxCrc32/1048576", "BM_ZlibCrc32/1048576", 1.0, "throughput"),
    ("CRC-32 of the compression framing, text", "bench_cs", "BM_Crc32/0/manual_time:speed_vs_zlib", None, 1.0,
     "ratio"),
    ("CRC-32 of the compression framing, binary", "bench_cs", "BM_Crc32/1/manual_time:speed_vs_zlib", None, 1.0,
     "ratio"),
    ("hash index lookup, 10^6 keys", "bench_runt",
     "BM_HashLookupVsUnorderedMap/iterations:5/manual_time:speed_vs_unordered_map", None, 1.0, "ratio"),
    ("B-tree find by position against std::map find, 10^6 values", "bench_ivra_runt",
     "BM_BtreeFindVsMap/iterations:3/manual_time:speed_vs_map", None, None, "ratio"),
    ("B-tree scan of 1000 against std::map, 10^6 values", "bench_ivra_runt",
     "BM_BtreeScanVsMap/iterations:3/manual_time:speed_vs_map", None, None, "ratio"),
    ("B-tree search against std::map lower_bound, 10^6 values", "bench_ivra_runt",
     "BM_BtreeSearchVsMap/iterations:3/manual_time:speed_vs_map", None, None, "ratio"),
    ("critical section, 1 thread (cost)", "bench_thr", "BM_ThrCSLockUnlock/threads:1",
     "BM_PthreadRecursiveMutexLockUnlock/threads:1", 1.2, "cost"),
    ("recursive mutex, 1 thread (cost)", "bench_thr", "BM_ThrRecMtxLockUnlock/threads:1",
     "BM_PthreadRecursiveMutexLockUnlock/threads:1", 1.5, "cost"),
    # The file format fixes FiHshFind's hash function, layout and bucket count.
    ("FiHshFind, 1024 keys of 4 bytes", "bench_base_fi", "BM_FiHshFind/1024", "BM_UnorderedMapFind/1024", None,
     "throughput"),
    ("FiHshFind, 65536 keys of 4 bytes", "bench_base_fi", "BM_FiHshFind/65536", "BM_UnorderedMapFind/65536", None,
     "throughput"),
    ("trace line, 1 thread", "bench_dptrc", "BM_DpTrc/0/real_time/threads:1", "BM_FprintfFflush/real_time/threads:1",
     1.0, "throughput"),
    ("message server round trip, 100 B (cost)", "bench_krn_ms", "BM_MsRoundTrip/100/real_time",
     "BM_RawRoundTrip/100/real_time", 2.0, "cost"),
    ("message server round trip, 4 KiB (cost)", "bench_krn_ms", "BM_MsRoundTrip/4096/real_time",
     "BM_RawRoundTrip/4096/real_time", 2.0, "cost"),
    ("NI framed write, TCP, 64 B", "bench_base_ni", "BM_NiIWriteTurns/0/64/real_time:ratio", None,
     0.9, "ratio"),
    ("NI framed read, TCP, 64 B", "bench_base_ni", "BM_NiIReadTurns/0/64/real_time:ratio", None,
     0.9, "ratio"),
    ("secure store get through the plain layer, 64 B of 1,000 records (cost)", "bench_secstoreaccess",
     "BM_SecStoreAccessGet", "BM_RSecWrdtGet", 1.1, "cost"),
    ("secure store get against a raw read of its file, 10,000 records (cost)", "bench_krn_rsec",
     "BM_Get/10000/0", "BM_RawRead/10000/0", 5.0, "cost"),
    # Processes started afresh, one put each. The old order seeded the generator at its first draw, inside the lock,
    # and held it for about 640 ms of processor time; the goal, a hold of at most 20 ms (counter lock_hold_ms), is
    # 32 as the ratio to that.
    ("secure store lock held for a new process's first put, old order over now", "bench_krn_rsec",
     "BM_FirstPutLockHold/1/iterations:5/manual_time", "BM_FirstPutLockHold/0/iterations:5/manual_time", 32.0,
     "throughput"),
    # Now the eight writers seed side by side: the figure grows with the processors free, about 9 on eight.
    ("secure store puts of 8 writers starting a process per put, now over the old order", "bench_krn_rsec",
     "BM_ShortLivedWriterPuts/1/iterations:1/manual_time", "BM_ShortLivedWriterPuts/0/iterations:1/manual_time", 5.0,
     "throughput"),
    ("NI round trip, TCP, 64 B (cost)", "bench_base_ni", "BM_NiIRoundTripTurns/0/64/real_time:cost",
     None, 1.1, "cost"),
    ("NI framed write, TCP, 4 KiB", "bench_base_ni", "BM_NiIWriteTurns/0/4096/real_time:ratio", None,
     0.9, "ratio"),
    ("NI framed read, TCP, 4 KiB", "bench_base_ni", "BM_NiIReadTurns/0/4096/real_time:ratio", None,
     0.9, "ratio"),
    ("NI round trip, TCP, 4 KiB (cost)", "bench_base_ni", "BM_NiIRoundTripTurns/0/4096/real_time:cost",
     None, 1.1, "cost"),
    ("NI framed write, TCP, 28000 B", "bench_base_ni", "BM_NiIWriteTurns/0/28000/real_time:ratio", None,
     0.9, "ratio"),
    ("NI framed read, TCP, 28000 B", "bench_base_ni", "BM_NiIReadTurns/0/28000/real_time:ratio", None,
     0.9, "ratio"),
    ("NI round trip, TCP, 28000 B (cost)", "bench_base_ni", "BM_NiIRoundTripTurns/0/28000/real_time:cost",
     None, 1.1, "cost"),
    ("NI framed write, TCP, 1 MiB", "bench_base_ni", "BM_NiIWriteTurns/0/1048576/real_time:ratio", None,
     0.9, "ratio"),
    ("NI framed read, TCP, 1 MiB", "bench_base_ni", "BM_NiIReadTurns/0/1048576/real_time:ratio", None,
     0.9, "ratio"),
    ("NI round trip, TCP, 1 MiB (cost)", "bench_base_ni", "BM_NiIRoundTripTurns/0/1048576/real_time:cost",
     None, 1.1, "cost"),
    ("NI select set wait, epoll, 10 handles (cost)", "bench_base_nisel",
     "BM_NiSelTurns/handles:10/pct1:0/real_time:cost", None, 2.0, "cost"),
    ("NI select set wait, epoll, 10,000 handles (cost)", "bench_base_nisel",
     "BM_NiSelTurns/handles:10000/pct1:0/real_time:cost", None, 2.0, "cost"),
    ("NI select set wait, epoll, 10,000 over 10 handles (cost)", "bench_base_nisel",
     "BM_NiSelSizeTurns/handles:10000/few:10/real_time:cost", None, 1.2, "cost"),
    # TLS: the SSL-aware calls through the adapter and the crypto stand-in
    # against a raw OpenSSL loop with the same framing and the same server.
    ("NI framed write, TLS, 64 B", "bench_base_nitls", "BM_NiTlsWriteTurns/64/real_time:ratio", None,
     0.9, "ratio"),
    ("NI framed read, TLS, 64 B", "bench_base_nitls", "BM_NiTlsReadTurns/64/real_time:ratio", None,
     0.9, "ratio"),
    ("NI framed write, TLS, 28000 B", "bench_base_nitls", "BM_NiTlsWriteTurns/28000/real_time:ratio",
     None, 0.9, "ratio"),
    ("NI framed read, TLS, 28000 B", "bench_base_nitls", "BM_NiTlsReadTurns/28000/real_time:ratio",
     None, 0.9, "ratio"),
    ("NI framed write, TLS, 1 MiB", "bench_base_nitls", "BM_NiTlsWriteTurns/1048576/real_time:ratio",
     None, 0.9, "ratio"),
    ("NI framed read, TLS, 1 MiB", "bench_base_nitls", "BM_NiTlsReadTurns/1048576/real_time:ratio",
     None, 0.9, "ratio"),
    ("NI framed write, Unix domain, 64 B", "bench_base_ni", "BM_NiIWriteTurns/1/64/real_time:ratio", None,
     0.9, "ratio"),
    ("NI framed read, Unix domain, 64 B", "bench_base_ni", "BM_NiIReadTurns/1/64/real_time:ratio", None,
     0.9, "ratio"),
    ("NI round trip, Unix domain, 64 B (cost)", "bench_base_ni", "BM_NiIRoundTripTurns/1/64/real_time:cost",
     None, 1.1, "cost"),
    ("NI framed write, Unix domain, 4 KiB", "bench_base_ni", "BM_NiIWriteTurns/1/4096/real_time:ratio", None,
     0.9, "ratio"),
    ("NI framed read, Unix domain, 4 KiB", "bench_base_ni", "BM_NiIReadTurns/1/4096/real_time:ratio", None,
     0.9, "ratio"),
    ("NI round trip, Unix domain, 4 KiB (cost)", "bench_base_ni", "BM_NiIRoundTripTurns/1/4096/real_time:cost",
     None, 1.1, "cost"),
    ("NI framed write, Unix domain, 28000 B", "bench_base_ni", "BM_NiIWriteTurns/1/28000/real_time:ratio", None,
     0.9, "ratio"),
    ("NI framed read, Unix domain, 28000 B", "bench_base_ni", "BM_NiIReadTurns/1/28000/real_time:ratio", None,
     0.9, "ratio"),
    ("NI round trip, Unix domain, 28000 B (cost)", "bench_base_ni", "BM_NiIRoundTripTurns/1/28000/real_time:cost",
     None, 1.1, "cost"),
    ("NI framed write, Unix domain, 1 MiB", "bench_base_ni", "BM_NiIWriteTurns/1/1048576/real_time:ratio", None,
     0.9, "ratio"),
    ("NI framed read, Unix domain, 1 MiB", "bench_base_ni", "BM_NiIReadTurns/1/1048576/real_time:ratio", None,
     0.9, "ratio"),
    ("NI round trip, Unix domain, 1 MiB (cost)", "bench_base_ni", "BM_NiIRoundTripTurns/1/1048576/real_time:cost",
     None, 1.1, "cost"),
    ("NiWrite, TCP, 64 B", "bench_base_ni", "BM_NiWriteTurns/0/64/real_time:ratio", None,
     0.9, "ratio"),
    ("NiRead, TCP, 64 B", "bench_base_ni", "BM_NiReadTurns/0/64/real_time:ratio", None,
     0.9, "ratio"),
    ("NiWrite, TCP, 4 KiB", "bench_base_ni", "BM_NiWriteTurns/0/4096/real_time:ratio", None,
     0.9, "ratio"),
    ("NiRead, TCP, 4 KiB", "bench_base_ni", "BM_NiReadTurns/0/4096/real_time:ratio", None,
     0.9, "ratio"),
    ("NiWrite, TCP, 28000 B", "bench_base_ni", "BM_NiWriteTurns/0/28000/real_time:ratio", None,
     0.9, "ratio"),
    ("NiRead, TCP, 28000 B", "bench_base_ni", "BM_NiReadTurns/0/28000/real_time:ratio", None,
     0.9, "ratio"),
    ("NiWrite, TCP, 1 MiB", "bench_base_ni", "BM_NiWriteTurns/0/1048576/real_time:ratio", None,
     0.9, "ratio"),
    ("NiRead, TCP, 1 MiB", "bench_base_ni", "BM_NiReadTurns/0/1048576/real_time:ratio", None,
     0.9, "ratio"),
    ("NiWrite, Unix domain, 64 B", "bench_base_ni", "BM_NiWriteTurns/1/64/real_time:ratio", None,
     0.9, "ratio"),
    ("NiRead, Unix domain, 64 B", "bench_base_ni", "BM_NiReadTurns/1/64/real_time:ratio", None,
     0.9, "ratio"),
    ("NiWrite, Unix domain, 4 KiB", "bench_base_ni", "BM_NiWriteTurns/1/4096/real_time:ratio", None,
     0.9, "ratio"),
    ("NiRead, Unix domain, 4 KiB", "bench_base_ni", "BM_NiReadTurns/1/4096/real_time:ratio", None,
     0.9, "ratio"),
    ("NiWrite, Unix domain, 28000 B", "bench_base_ni", "BM_NiWriteTurns/1/28000/real_time:ratio", None,
     0.9, "ratio"),
    ("NiRead, Unix domain, 28000 B", "bench_base_ni", "BM_NiReadTurns/1/28000/real_time:ratio", None,
     0.9, "ratio"),
    ("NiWrite, Unix domain, 1 MiB", "bench_base_ni", "BM_NiWriteTurns/1/1048576/real_time:ratio", None,
     0.9, "ratio"),
    ("NiRead, Unix domain, 1 MiB", "bench_base_ni", "BM_NiReadTurns/1/1048576/real_time:ratio", None,
     0.9, "ratio"),
    ("NI buffered send, TCP, 64 B", "bench_base_ni", "BM_NiBufSendTurns/0/64/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered receive, TCP, 64 B", "bench_base_ni", "BM_NiBufReceiveTurns/0/64/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered round trip, TCP, 64 B (cost)", "bench_base_ni", "BM_NiBufRoundTripTurns/0/64/real_time:cost",
     None, 1.2, "cost"),
    ("NI buffered send, TCP, 4 KiB", "bench_base_ni", "BM_NiBufSendTurns/0/4096/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered receive, TCP, 4 KiB", "bench_base_ni", "BM_NiBufReceiveTurns/0/4096/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered round trip, TCP, 4 KiB (cost)", "bench_base_ni", "BM_NiBufRoundTripTurns/0/4096/real_time:cost",
     None, 1.2, "cost"),
    ("NI buffered send, TCP, 28000 B", "bench_base_ni", "BM_NiBufSendTurns/0/28000/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered receive, TCP, 28000 B", "bench_base_ni", "BM_NiBufReceiveTurns/0/28000/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered round trip, TCP, 28000 B (cost)", "bench_base_ni", "BM_NiBufRoundTripTurns/0/28000/real_time:cost",
     None, 1.2, "cost"),
    ("NI buffered send, Unix domain, 64 B", "bench_base_ni", "BM_NiBufSendTurns/1/64/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered receive, Unix domain, 64 B", "bench_base_ni", "BM_NiBufReceiveTurns/1/64/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered round trip, Unix domain, 64 B (cost)", "bench_base_ni", "BM_NiBufRoundTripTurns/1/64/real_time:cost",
     None, 1.2, "cost"),
    ("NI buffered send, Unix domain, 4 KiB", "bench_base_ni", "BM_NiBufSendTurns/1/4096/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered receive, Unix domain, 4 KiB", "bench_base_ni", "BM_NiBufReceiveTurns/1/4096/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered round trip, Unix domain, 4 KiB (cost)", "bench_base_ni", "BM_NiBufRoundTripTurns/1/4096/real_time:cost",
     None, 1.2, "cost"),
    ("NI buffered send, Unix domain, 28000 B", "bench_base_ni", "BM_NiBufSendTurns/1/28000/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered receive, Unix domain, 28000 B", "bench_base_ni", "BM_NiBufReceiveTurns/1/28000/real_time:ratio",
     None, 0.8, "ratio"),
    ("NI buffered round trip, Unix domain, 28000 B (cost)", "bench_base_ni", "BM_NiBufRoundTripTurns/1/28000/real_time:cost",
     None, 1.2, "cost"),
    ("NI message buffer, 64 B (cost)", "bench_base_ni", "BM_NiBufAllocFreeTurns/64/real_time:cost", None,
     10.0, "cost"),
    ("NI message buffer, 4096 B (cost)", "bench_base_ni", "BM_NiBufAllocFreeTurns/4096/real_time:cost", None,
     10.0, "cost"),
    ("NI message buffer, 28000 B (cost)", "bench_base_ni", "BM_NiBufAllocFreeTurns/28000/real_time:cost", None,
     10.0, "cost"),
    ("Zpc integrity over MIT krb5, 28000 B", "bench_krn_zpc", "BM_ZpcProtect/2", "BM_MitRaw/2", 0.9, "throughput"),
    ("Zpc privacy over MIT krb5, 28000 B", "bench_krn_zpc", "BM_ZpcProtect/3", "BM_MitRaw/3", 0.9, "throughput"),
    ("Gateway connect exchange, 64 B (cost)", "bench_gwconnect", "BM_GwIConnect/real_time",
     "BM_RawNiConnect/real_time", 1.2, "cost"),
    ("Conversation start: INIT, partner LU, ALLOCATE (cost)", "bench_cpicstart", "BM_ConversationStart/real_time",
     "BM_RawNiSameMessages/real_time", 1.3, "cost"),
    ("Conversation turn, 64 B (cost)", "bench_cpicturn", "BM_CpicTurn/64/real_time", "BM_RawNiTurn/64/real_time",
     1.2, "cost"),
    ("Conversation turn, 4 KiB (cost)", "bench_cpicturn", "BM_CpicTurn/4096/real_time",
     "BM_RawNiTurn/4096/real_time", 1.2, "cost"),
    ("Conversation turn, 28000 B (cost)", "bench_cpicturn", "BM_CpicTurn/28000/real_time",
     "BM_RawNiTurn/28000/real_time", 1.2, "cost"),
    # Both sides' Zpc protection over MIT krb5 (the partner runs in the
    # program: four protection calls per turn, each near MIT's own cost in
    # bench_krn_zpc), against the unprotected turn on the same gateway.
    ("Conversation turn with Zpc integrity, 28000 B (cost)", "bench_cpiczpc", "BM_CpicZpcTurn/2/real_time",
     "BM_CpicZpcTurn/0/real_time", 100.0, "cost"),
    ("Conversation turn with Zpc privacy, 28000 B (cost)", "bench_cpiczpc", "BM_CpicZpcTurn/3/real_time",
     "BM_CpicZpcTurn/0/real_time", 100.0, "cost"),
    # A change posted through the wake-up server costs a datagram and a
    # listener pass; a listen cycle adds the request, the set and a receive.
    ("CPI-C select set, change posted and applied (cost)", "bench_cpicsel", "BM_WakeupPath/real_time",
     "BM_RawDatagrams/real_time", 8.0, "cost"),
    ("CPI-C listen cycle over 1000 accepted conversations (cost)", "bench_cpicsel", "BM_ListenCycle/real_time",
     "BM_EpollCycle/real_time", 8.0, "cost"),
    ("CPI-C EBCDIC to native (CpicnToUcn), 1 MiB", "bench_rscpuc3", "BM_CpicnToUcn/1048576",
     "BM_IconvIbm273/0/1048576", 1.5, "throughput"),
    ("native to UTF-8, one call (UcsToUtf8s), 32 B (cost)", "bench_rscpuc3", "BM_OneCall/0",
     "BM_IconvOpenConvertClose/0", 1.0, "cost"),
    ("native to UTF-8, prepared (UcnToUtf8n_3), 32 B (cost)", "bench_rscpuc3", "BM_PreparedUcnToUtf8n_3",
     "BM_IconvCached/0", 2.0, "cost"),
    ("rscpCConvert ISO 8859-1 to UTF-8, 1 MiB", "bench_rscpcconv", "BM_Convert_Own/0/1048576", "BM_Convert_Iconv/0/1048576", 1.5,
     "throughput"),
    ("rscpCConvert UTF-8 to ISO 8859-1, 1 MiB", "bench_rscpcconv", "BM_Convert_Own/1/1048576", "BM_Convert_Iconv/1/1048576", 1.5,
     "throughput"),
    ("rscpCConvert ISO 8859-1 to UTF-16LE, 1 MiB", "bench_rscpcconv", "BM_Convert_Own/2/1048576", "BM_Convert_Iconv/2/1048576", 1.5,
     "throughput"),
    ("rscpCConvert UTF-16LE to ISO 8859-1, 1 MiB", "bench_rscpcconv", "BM_Convert_Own/3/1048576", "BM_Convert_Iconv/3/1048576", 1.5,
     "throughput"),
    ("rscpCConvert IBM 273 to ISO 8859-1 (table walk), 1 MiB", "bench_rscpcconv", "BM_Convert_Own/4/1048576",
     "BM_Convert_Iconv/4/1048576", 1.5, "throughput"),
    ("rscpCConvert ISO 8859-1 to IBM 273 (table walk), 1 MiB", "bench_rscpcconv", "BM_Convert_Own/5/1048576",
     "BM_Convert_Iconv/5/1048576", 1.5, "throughput"),
    ("rscpCConvert IBM 273 to ISO 8859-1 (flat table), 1 MiB", "bench_rscpcconv", "BM_Convert_Own/6/1048576",
     "BM_Convert_Iconv/6/1048576", 1.5, "throughput"),
    ("rscpCConvert ISO 8859-1 to IBM 273 (flat table), 1 MiB", "bench_rscpcconv", "BM_Convert_Own/7/1048576",
     "BM_Convert_Iconv/7/1048576", 1.5, "throughput"),
    ("rscpCConvert Shift-JIS to UTF-8, 1 MiB", "bench_rscpcconv", "BM_Convert_Own/8/1048576", "BM_Convert_Iconv/8/1048576", 1.0,
     "throughput"),
    ("rscpCConvert UTF-8 to Shift-JIS, 1 MiB", "bench_rscpcconv", "BM_Convert_Own/9/1048576", "BM_Convert_Iconv/9/1048576", 1.0,
     "throughput"),
    # The sizes callers convert: CPI-C turns, message server texts, keys.
    ("rscpCConvert ISO 8859-1 to UTF-8, 1 KiB", "bench_rscpcconv", "BM_Convert_Own/0/1024",
     "BM_Convert_Iconv/0/1024", 1.5, "throughput"),
    ("rscpCConvert ISO 8859-1 to UTF-8, 4 KiB", "bench_rscpcconv", "BM_Convert_Own/0/4096",
     "BM_Convert_Iconv/0/4096", 1.5, "throughput"),
    ("rscpCConvert IBM 273 to ISO 8859-1 (table walk), 1 KiB", "bench_rscpcconv", "BM_Convert_Own/4/1024",
     "BM_Convert_Iconv/4/1024", 1.5, "throughput"),
    ("rscpCConvert Shift-JIS to UTF-8, 1 KiB", "bench_rscpcconv", "BM_Convert_Own/8/1024",
     "BM_Convert_Iconv/8/1024", 1.0, "throughput"),
    ("rscpCConvert Shift-JIS to UTF-8, 4 KiB", "bench_rscpcconv", "BM_Convert_Own/8/4096",
     "BM_Convert_Iconv/8/4096", 1.0, "throughput"),
    ("rscpCConvert GB 18030 to UTF-8, 1 KiB", "bench_rscpcconv", "BM_Convert_Own/10/1024",
     "BM_Convert_Iconv/10/1024", 1.0, "throughput"),
    ("rscpCConvert GB 18030 to UTF-8, 4 KiB", "bench_rscpcconv", "BM_Convert_Own/10/4096",
     "BM_Convert_Iconv/10/4096", 1.0, "throughput"),
    ("rscpCConvert Big5 to UTF-8, 1 KiB", "bench_rscpcconv", "BM_Convert_Own/11/1024",
     "BM_Convert_Iconv/11/1024", 1.0, "throughput"),
    ("rscpCConvert Big5 to UTF-8, 4 KiB", "bench_rscpcconv", "BM_Convert_Own/11/4096",
     "BM_Convert_Iconv/11/4096", 1.0, "throughput"),
    ("rscpCConvert UTF-16LE to UTF-8, mixed scripts, 1 KiB (ICU)", "bench_rscpcconv", "BM_Convert_Own/12/1024",
     "BM_Convert_Icu/12/1024", 1.0, "throughput"),
    ("rscpCConvert UTF-16LE to UTF-8, mixed scripts, 1 MiB (ICU)", "bench_rscpcconv",
     "BM_Convert_Own/12/1048576", "BM_Convert_Icu/12/1048576", 1.0, "throughput"),
    ("rscpCConvert UTF-8 to UTF-16LE, mixed scripts, 1 KiB (ICU)", "bench_rscpcconv", "BM_Convert_Own/13/1024",
     "BM_Convert_Icu/13/1024", 1.0, "throughput"),
    ("rscpCConvert UTF-8 to UTF-16LE, mixed scripts, 1 MiB (ICU)", "bench_rscpcconv",
     "BM_Convert_Own/13/1048576", "BM_Convert_Icu/13/1048576", 1.0, "throughput"),
    ("rscpCConvert 1160 to 1101, T1 shortcut over the plain tables, 1 MiB", "bench_rscpt1sc",
     "BM_Shortcut_Own/0/1048576", "BM_Shortcut_Own/1/1048576", 1.2, "throughput"),
    ("rscpCConvert 1160 to 1101 with the T1 shortcut, 1 MiB", "bench_rscpt1sc", "BM_Shortcut_Own/0/1048576",
     "BM_Shortcut_Iconv/0/1048576", 1.5, "throughput"),
    ("rscpCConvert GB 18030 to UTF-8, 1 MiB", "bench_rscpt1sc", "BM_Shortcut_Own/6/1048576",
     "BM_Shortcut_Iconv/6/1048576", 1.0, "throughput"),
    ("rscpCConvert Big5 to UTF-16LE, 1 MiB", "bench_rscpt1sc", "BM_Shortcut_Own/7/1048576",
     "BM_Shortcut_Iconv/7/1048576", 1.0, "throughput"),
    ("ISO 8859-1 to UTF-16LE through the exported table, 1 MiB", "bench_rscpctab", "BM_Latin1ToUtf16_Table",
     "BM_Latin1ToUtf16_Icu", 1.0, "throughput"),
    ("rscpCConvertNeutral, 32 B at odd addresses (cost)", "bench_rscpctab", "BM_Small_Neutral/32/1",
     "BM_Small_Convert/32/1", 1.6, "cost"),
    ("rscpCConvertNeutral, 2 KiB at odd addresses (cost)", "bench_rscpctab", "BM_Small_Neutral/2048/1",
     "BM_Small_Convert/2048/1", 1.2, "cost"),
    ("Java conversation turn through the natives, 1 KiB (cost)", "bench_cpicconnection",
     "BM_TurnThroughNatives/1024/real_time", "BM_TurnThroughCCalls/1024/real_time", 1.3, "cost"),
    ("Java conversation turn through the natives, 28000 B (cost)", "bench_cpicconnection",
     "BM_TurnThroughNatives/28000/real_time", "BM_TurnThroughCCalls/28000/real_time", 1.3, "cost"),
    # TLS through the adapter's non-blocking calls against OpenSSL's own
    # SSL_read/SSL_write loop on the same loopback connection.
    ("TLS 1.2 through the SSL adapter, 16 KiB writes", "bench_kssl", "BM_TransferTurns/2/16384/real_time:ratio", None,
     0.9, "ratio"),
    ("TLS 1.2 through the SSL adapter, 1 MiB", "bench_kssl", "BM_TransferTurns/2/1048576/real_time:ratio", None,
     0.9, "ratio"),
    ("TLS 1.2 through the SSL adapter, 100 MiB", "bench_kssl",
     "BM_TransferTurns/2/104857600/min_time:4.000/real_time:ratio", None, 0.9, "ratio"),
    ("TLS 1.3 through the SSL adapter, 16 KiB writes", "bench_kssl", "BM_TransferTurns/3/16384/real_time:ratio", None,
     0.9, "ratio"),
    ("TLS 1.3 through the SSL adapter, 1 MiB", "bench_kssl", "BM_TransferTurns/3/1048576/real_time:ratio", None,
     0.9, "ratio"),
    ("TLS 1.3 through the SSL adapter, 100 MiB", "bench_kssl",
     "BM_TransferTurns/3/104857600/min_time:4.000/real_time:ratio", None, 0.9, "ratio"),
    ("TLS 1.2 handshakes through the SSL adapter, full", "bench_kssl", "BM_HandshakeTurns/2/0/real_time:ratio",
     None, 0.9, "ratio"),
    ("TLS 1.2 handshakes through the SSL adapter, resumed", "bench_kssl", "BM_HandshakeTurns/2/1/real_time:ratio",
     None, 0.9, "ratio"),
    ("TLS 1.3 handshakes through the SSL adapter, full", "bench_kssl", "BM_HandshakeTurns/3/0/real_time:ratio",
     None, 0.9, "ratio"),
    ("TLS 1.3 handshakes through the SSL adapter, resumed", "bench_kssl", "BM_HandshakeTurns/3/1/real_time:ratio",
     None, 0.9, "ratio"),
]


STANDARD_FIELDS = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
                   "iterations", "real_time", "cpu_time"}


def run(program, out_dir):
    name = os.path.basename(program)
    out = os.path.join(out_dir, name + ".json")
    subprocess.run([program, "--benchmark_repetitions=%d" % REPETITIONS, "--benchmark_report_aggregates_only=true",
                    "--benchmark_enable_random_interleaving=true",
                    "--benchmark_out=" + out, "--benchmark_out_format=json"], check=False)
    medians = {}
    try:
        with open(out) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return name, medians
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") != "median" or b.get("error_occurred"):
            continue
        run_name = b.get("run_name", b["name"])
        # Wall time where the benchmark measures it, processor time otherwise.
        key = "real_time" if "real_time" in run_name or "manual_time" in run_name else "cpu_time"
        medians[run_name] = b[key]
        # A row's own counters, as "row:counter".
        for counter, value in b.items():
            if isinstance(value, (int, float)) and counter not in STANDARD_FIELDS:
                medians[run_name + ":" + counter] = value
    return name, medians


# A row whose measuring thread spends this share of its time in the kernel
# is bound by its system calls.
KERNEL_BOUND = 0.5


def kernel_column(medians, row):
    """The kernel share a row reports beside its figure: row is "name:counter"
    or "name:" for a row measured on its own."""
    share = medians.get(row.rsplit(":", 1)[0] + ":kernel_share")
    if share is None:
        return "-"
    return "%s%d %%" % ("bound, " if share >= KERNEL_BOUND else "", round(share * 100))


def goal_number(target):
    """One decimal, or two where the goal has them (1.05 is not 1.1)."""
    two = "%.2f" % target
    return two[:-1] if two.endswith("0") else two


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out_md = sys.argv[1]
    out_dir = os.path.dirname(os.path.abspath(out_md))
    results = {}
    for program in sys.argv[2:]:
        name, medians = run(program, out_dir)
        results[name] = medians
    lines = ["| path | ratio | goal | met | in the kernel |", "|---|---|---|---|---|"]
    short, unmeasured = [], []
    for path, program, ours, base, target, kind in ROWS:
        m = results.get(program, {})
        goal = "record" if target is None else ("≤ %s×" if kind == "cost" else "≥ %s") % goal_number(target)
        # A row measured by turns gives its figure itself.
        needed = [ours] if base is None else [ours, base]
        kernel = kernel_column(m, ours if base is None else ours + ":")
        if any(key not in m or m[key] <= 0 for key in needed):
            lines.append("| %s | not measured | %s | - | %s |" % (path, goal, kernel))
            unmeasured.append(path)
            continue
        if kind == "cost":
            ratio = m[ours] if base is None else m[ours] / m[base]
            shown = "%.2f×" % ratio
            met = target is None or ratio <= target
        else:
            ratio = m[ours] if base is None else m[base] / m[ours]
            shown = "%.2f" % ratio
            met = target is None or ratio >= target
        lines.append("| %s | %s | %s | %s | %s |" % (path, shown, goal, "-" if target is None else "yes" if met else "no",
                                                     kernel))
        if not met:
            short.append("%s: %s, goal %s" % (path, shown, goal))
    lines.append("")
    lines.append("In the kernel: the share of the measuring thread's processor time spent in the kernel during our "
                 "calls, where the row reports it; \"bound\" (by system calls) from %d %% on: there the calls' "
                 "own work is the smaller part of the time." % round(KERNEL_BOUND * 100))
    lines.append("")
    lines.append("Short of the goal: %d of %d rows." % (len(short), len(ROWS)))
    lines.extend("- " + row for row in short)
    if unmeasured:
        lines.append("")
        lines.append("Not measured: %d rows." % len(unmeasured))
        lines.extend("- " + row for row in unmeasured)
    table = "\n".join(lines) + "\n"
    with open(out_md, "w") as f:
        f.write(table)
    print("\nGround floor against its baselines (medians of %d repetitions, one run):\n" % REPETITIONS)
    print(table)
    print("table written to " + out_md)


if __name__ == "__main__":
    main()
