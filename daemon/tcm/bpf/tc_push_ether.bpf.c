// tc actions for line devices without an Ethernet header (PPP): the box
// network script loads this object with "action bpf obj tc_push_ether.bpf.o
// sec pull_ether|push_ether".
//
// pull_ether: a packet from a box's veth carries an Ethernet header that the
// PPP device must not see. It passes IPv4 packets only; the header itself is
// left behind by the mirred redirect that follows, which sends from the
// network header to a device that takes no link-layer header on transmit
// (the kernel's act_mirred pulls it for such devices). Anything else is
// dropped.
// push_ether: a packet arriving on the line has no header, but the box's veth
// end expects one: add a zeroed Ethernet header of type IPv4 in front of it
// (the helper also makes it the packet's MAC header); the rule's pedit action
// then sets the addresses and the type.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <bpf/bpf_helpers.h>

#define ETH_HDR_LEN 14

SEC("pull_ether")
int tc_pull_ether(struct __sk_buff *skb) {
  void *data = (void *)(long)skb->data;
  void *end = (void *)(long)skb->data_end;
  if (data + ETH_HDR_LEN > end) return TC_ACT_SHOT;
  struct ethhdr *eth = data;
  if (eth->h_proto != __builtin_bswap16(ETH_P_IP)) return TC_ACT_SHOT;
  return TC_ACT_PIPE;
}

SEC("push_ether")
int tc_push_ether(struct __sk_buff *skb) {
  if (bpf_skb_change_head(skb, ETH_HDR_LEN, 0) != 0) return TC_ACT_SHOT;
  // Fill in a neutral header; pedit sets the real addresses and type.
  void *data = (void *)(long)skb->data;
  void *end = (void *)(long)skb->data_end;
  if (data + ETH_HDR_LEN > end) return TC_ACT_SHOT;
  struct ethhdr *eth = data;
  __builtin_memset(eth, 0, ETH_HDR_LEN);
  eth->h_proto = __builtin_bswap16(ETH_P_IP);
  return TC_ACT_PIPE;
}

char LICENSE[] SEC("license") = "GPL";
