"""Average the weights of several checkpoints into one base for the slot stages.

    /usr/bin/python3 tools/models/trials/drawn_scenes/average.py OUT.pt CHECKPOINT.pt...

The scene light of single checkpoints swings from one to the next; their mean holds it
steadier. Summed in float64 in the order given, so the same files give the same tensors.
"""
import sys
import torch


def main():
    out, cks = sys.argv[1], sys.argv[2:]
    if not cks:
        sys.exit("usage: average.py OUT.pt CHECKPOINT.pt...")
    dicts = [torch.load(c) for c in cks]
    avg = {}
    for k, v in dicts[0].items():
        if any(d[k].shape != v.shape for d in dicts):
            sys.exit("%s: shapes differ" % k)
        acc = torch.zeros(v.shape, dtype=torch.float64)
        for d in dicts:
            acc += d[k].double()
        avg[k] = (acc / len(dicts)).to(v.dtype)
    torch.save(avg, out)


if __name__ == "__main__":
    main()
