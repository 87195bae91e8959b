# Dictionaries, JSON both ways and a sort: with PYTHONMALLOC=malloc every object is a malloc.
import collections
import hashlib
import json

d = {str(i): [i, str(i) * (i % 7), {"k": i % 13}] for i in range(60000)}
text = json.dumps(d, sort_keys=True)
back = json.loads(text)
c = collections.Counter(len(v[1]) for v in back.values())
print(len(text), hashlib.sha256(text.encode()).hexdigest()[:16], sorted(c.items()))
print(sorted(back, key=lambda k: (-len(back[k][1]), k))[:5])
