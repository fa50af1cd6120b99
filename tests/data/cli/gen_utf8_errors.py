#!/usr/bin/env python3
"""Prints the rows of the UTF-8 decoding table of tests/nerio/mstar/test_cli_print.cpp
(DecodeUtf8): each byte string with the error text of an independent UTF-8
decoder, python3's, as the oracle (empty when it decodes). Run once; the rows are pasted into the test,
which reads the oracle's sequence, position and reason and words them as the tool does."""
cases = [b'', b'plain', b'\xc3\xa9t\xc3\xa9', b'\xf0\x9f\x98\x80', b'\xff', b'ab\x80', b'\xe4\x41',
         b'\xf0\x90\x41', b'\xe4\xb8', b'\xe4', b'\xed\xa0\x80', b'\xc0\xaf', b'\xf4\x90\x80\x80',
         b'\xe0\x80\x80', b'MSTAR-2.6.8\xfe']
for b in cases:
    try:
        b.decode()
        err = ''
    except UnicodeDecodeError as e:
        err = str(e)
    lit = ''.join('\\x%02x' % x for x in b)
    print('        {"%s", %d, "%s"},' % (lit, len(b), err.replace('"', '\\"')))
