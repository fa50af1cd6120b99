"""The least a Python program does for get-version: twice a vendor version
request to the modem's local management address and its confirmation, on a
packet socket for the HomePlug ethertype; prints the AV stack version.
  python3 version_client.py IFNAME"""
import select
import socket
import sys

ETHERTYPE = 0x88E1
AV_STACK_AT = 19 + 3 + 1 + 2 + 1 + 16


def main():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE))
    s.bind((sys.argv[1], ETHERTYPE))
    own = s.getsockname()[4]
    request = (bytes.fromhex("00b052000001") + own + bytes.fromhex("88e101 00a0 0000 0013d7")).ljust(60, b"\0")
    for _ in range(2):
        s.send(request)
        while True:
            if not select.select([s], [], [], 1.0)[0]:
                sys.exit("no answer")
            answer = s.recv(1514)
            if len(answer) >= AV_STACK_AT + 64 and answer[15:17] == b"\x01\xa0":
                break
    print("AV_STACK_VERSION:", answer[AV_STACK_AT:AV_STACK_AT + 64].rstrip(b"\0").decode())
    s.close()


if __name__ == "__main__":
    main()
