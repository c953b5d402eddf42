// A tiny tc program for the full-kernel lab: it marks every packet it sees
// and lets it pass. Loaded both as a classifier and as an action.
#include <linux/bpf.h>
#include <linux/pkt_cls.h>
#include <bpf/bpf_helpers.h>

SEC("tc")
int lab_mark(struct __sk_buff* skb) {
  skb->mark = 0x2a;
  return TC_ACT_OK;
}

char LICENSE[] SEC("license") = "GPL";
