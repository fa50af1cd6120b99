/* The least a program can do for get-version: open a packet socket for the
 * HomePlug ethertype on the interface, then twice send a vendor version
 * request to the modem's local management address and wait for its
 * confirmation; prints the AV stack version of the second answer.
 *   version_client IFNAME */
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

enum { HEADER = 19, OUI_LEN = 3, AV_STACK_AT = HEADER + OUI_LEN + 1 + 2 + 1 + 16, AV_STACK_LEN = 64 };

static int round_trip(int fd, const unsigned char* request, size_t len, unsigned char* answer) {
    if (send(fd, request, len, 0) != (ssize_t)len) { perror("send"); return -1; }
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) { fprintf(stderr, "no answer\n"); return -1; }
        ssize_t n = recv(fd, answer, 1514, 0);
        if (n < 0) { perror("recv"); return -1; }
        if (n >= AV_STACK_AT + AV_STACK_LEN && answer[15] == 0x01 && answer[16] == 0xA0) return 0;
    }
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int fd = socket(AF_PACKET, SOCK_RAW, htons(0x88E1));
    if (fd < 0) { perror("socket"); return 1; }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", argv[1]);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) { perror("SIOCGIFHWADDR"); return 1; }
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(0x88E1);
    sll.sll_ifindex = (int)if_nametoindex(argv[1]);
    if (bind(fd, (struct sockaddr*)&sll, sizeof sll) < 0) { perror("bind"); return 1; }

    unsigned char request[60] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
    memcpy(request + 6, ifr.ifr_hwaddr.sa_data, 6);
    const unsigned char rest[] = {0x88, 0xE1, 0x01, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x13, 0xD7};
    memcpy(request + 12, rest, sizeof rest);
    unsigned char answer[1514];
    for (int i = 0; i < 2; ++i)
        if (round_trip(fd, request, sizeof request, answer) != 0) return 1;
    printf("AV_STACK_VERSION: %.*s\n", AV_STACK_LEN, (const char*)answer + AV_STACK_AT);
    close(fd);
    return 0;
}
