# A repository made and read by git in the working directory: with the environment's fixed
# identity and dates (GIT_AUTHOR_DATE, ...), every hash is the same in every run. Then its log
# with patches, a repack and a full check, git starting git for each.
set -e
git init -q -b main repo
cd repo
for i in 1 2 3 4 5 6 7 8; do
  seq 1 $((i * 400)) | sed "s/^/line $i /" > file$((i % 3)).txt
  git add -A
  git commit -q -m "commit $i"
done
git log -p --stat | cksum
git gc -q
git count-objects -v | grep -v size
git fsck --full 2>&1 | wc -l
