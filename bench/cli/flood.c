/* Floods an interface with HomePlug management frames at a fixed rate:
 *   flood IFNAME COUNT RATE
 * COUNT frames of an unregistered type (the tool prints each as None),
 * numbered in FMSN/payload, RATE frames per second (0: as fast as possible),
 * paced on the monotonic clock. Prints the achieved send rate on stderr. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: flood IFNAME COUNT RATE\n");
        return 2;
    }
    long count = atol(argv[2]);
    double rate = atof(argv[3]);
    int fd = socket(AF_PACKET, SOCK_RAW, htons(0x88E1));
    if (fd < 0) { perror("socket"); return 1; }
    struct sockaddr_ll sll = {0};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(0x88E1);
    sll.sll_ifindex = (int)if_nametoindex(argv[1]);
    if (bind(fd, (struct sockaddr*)&sll, sizeof sll) < 0) { perror("bind"); return 1; }
    unsigned char f[60] = {0};
    memset(f, 0xFF, 6);                         /* broadcast */
    f[6] = 0x02; f[11] = 0x01;                  /* a local source address */
    f[12] = 0x88; f[13] = 0xE1; f[14] = 0x01;   /* ethertype, MMV 1 */
    f[15] = 0x34; f[16] = 0x12;                 /* MMTYPE 0x1234: nobody's */
    double start = now();
    for (long i = 0; i < count; ++i) {
        if (rate > 0) {
            double due = start + i / rate;
            while (now() < due) {
            }
        }
        memcpy(f + 19, &i, sizeof i);
        while (send(fd, f, sizeof f, 0) < 0) {
            if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) continue;
            perror("send");
            return 1;
        }
    }
    double took = now() - start;
    fprintf(stderr, "sent %ld frames in %.3f s (%.0f/s)\n", count, took, count / took);
    close(fd);
    return 0;
}
