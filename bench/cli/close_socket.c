/* The floor of orvexa-cli's wall time: open a packet socket for the HomePlug
 * ethertype, bind it to the interface, close it.  close_socket IFNAME */
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int fd = socket(AF_PACKET, SOCK_RAW, htons(0x88E1));
    if (fd < 0) { perror("socket"); return 1; }
    struct sockaddr_ll sll = {0};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(0x88E1);
    sll.sll_ifindex = (int)if_nametoindex(argv[1]);
    if (bind(fd, (struct sockaddr*)&sll, sizeof sll) < 0) { perror("bind"); return 1; }
    close(fd);
    return 0;
}
