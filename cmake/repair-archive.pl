#!/usr/bin/perl
# Restores a static archive of the Windows dependency prefix that the prefix's relocation
# shortened. scripts/build-windows-deps builds in a stage directory and, before moving it
# into place, rewrites the stage's path to the final one in every file that names it: in
# text files as meant, but also in the archives whose objects embed the install path
# (OpenSSL's default directories, debug strings). The final path is 21 bytes shorter than
# the stage's (".build-" + ".XXXXXX" + "/prefix"), so each embedded path shrank the object
# holding it while the archive's member headers, and the object's own section offsets,
# kept the old sizes: "malformed archive", "file too short". Padding each path back with
# 21 separators ("a/////b" names the same place) restores every size and offset exactly.
#
# usage: repair-archive.pl <prefix> <damaged archive> <repaired copy>
use strict;
use warnings;

my ($prefix, $in, $out) = @ARGV;
die "usage: $0 <prefix> <archive> <copy>\n" unless defined $out;
my $shrink = length(".build-") + length(".XXXXXX") + length("/prefix");

open(my $fh, '<:raw', $in) or die "$in: $!\n";
my $data = do { local $/; <$fh> };
close($fh);
my $count = ($data =~ s/\Q$prefix\E/$prefix . ('\/' x $shrink)/ge);
die "$in does not name $prefix: nothing to repair\n" unless $count;

# Every member's declared size must now lead exactly to the next member.
my $pos = 8;
die "$in is not an archive\n" unless substr($data, 0, 8) eq "!<arch>\n";
while ($pos < length($data)) {
  my $header = substr($data, $pos, 60);
  die "$in: no member header at $pos after the repair\n" unless length($header) == 60 && substr($header, 58, 2) eq "`\n";
  my $size = substr($header, 48, 10);
  $size =~ s/\s+$//;
  die "$in: bad member size at $pos after the repair\n" unless $size =~ /^\d+$/;
  $pos += 60 + $size + ($size % 2);
}
die "$in: the members do not end at the end of the file\n" unless $pos == length($data);

open(my $oh, '>:raw', "$out.tmp") or die "$out: $!\n";
print $oh $data;
close($oh) or die "$out: $!\n";
rename("$out.tmp", $out) or die "$out: $!\n";
