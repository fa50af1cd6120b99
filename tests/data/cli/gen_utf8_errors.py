#!/usr/bin/env python3
"""Prints the rows of the UTF-8 decoding table of tests/nerio/mstar/test_cli_print.cpp
(DecodeUtf8): each byte string with the error text this tool must give for it
(empty when it decodes). An independent UTF-8 decoder, python3's, is the oracle:
it decides whether the bytes decode and, when they do not, which sequence fails
(its first byte and the bytes that cannot be decoded) and why. The row's text
is built from those facts in this tool's words. Run once; the rows are pasted
into the test, which compares the tool's message with them as they stand."""
cases = [b'', b'plain', b'\xc3\xa9t\xc3\xa9', b'\xf0\x9f\x98\x80', b'\xff', b'ab\x80', b'\xe4\x41',
         b'\xf0\x90\x41', b'\xe4\xb8', b'\xe4', b'\xed\xa0\x80', b'\xc0\xaf', b'\xf4\x90\x80\x80',
         b'\xe0\x80\x80', b'MSTAR-2.6.8\xfe']


def tool_text(b, start, end, reason):
    """The tool's text for the sequence b[start:end] that fails for `reason`.

    One byte is named with its position, several with all their bytes and the
    range of their positions. A byte no character begins with cannot begin
    one; a sequence followed by a byte that cannot continue it names that
    byte (the one just after the sequence); a sequence that the end of the
    text cuts short says so."""
    def hex_(i):
        return '0x%02x' % b[i]
    one = end - start == 1
    if one:
        s = 'byte %s at position %d' % (hex_(start), start)
    else:
        s = 'bytes ' + ' '.join(hex_(i) for i in range(start, end))
        s += ' at positions %d-%d' % (start, end - 1)
    verb = ' begins' if one else ' begin'
    if reason == 'invalid start byte':
        return s + ' cannot begin a character'
    if reason == 'invalid continuation byte':
        return (s + verb + ' a character that byte %s at position %d cannot continue'
                % (hex_(end), end))
    if reason == 'unexpected end of data':
        return s + verb + ' a character cut short by the end of the text'
    raise ValueError('oracle verdict without a rule: %r' % reason)


for b in cases:
    try:
        b.decode()
        err = ''
    except UnicodeDecodeError as e:
        err = tool_text(b, e.start, e.end, e.reason)
    lit = ''.join('\\x%02x' % x for x in b)
    print('        {"%s", %d, "%s"},' % (lit, len(b), err.replace('"', '\\"')))
