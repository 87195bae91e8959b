# Hashes, sorting and a regular expression over a long string: perl's own heap-heavy work.
my %h; my @words;
for my $i (1 .. 60000) {
    my $w = join("", map { chr(97 + ($i * $_) % 26) } 1 .. 1 + $i % 12);
    $h{$w} .= "$i,";
    push @words, $w x (1 + $i % 3);
}
my @sorted = sort { length($h{$b}) <=> length($h{$a}) || $a cmp $b } keys %h;
print scalar(@sorted), " keys; first: @sorted[0 .. 4]\n";
my $joined = join(" ", @words);
my $n = () = $joined =~ /ab+c/g;
print length($joined), " bytes, $n matches\n";
